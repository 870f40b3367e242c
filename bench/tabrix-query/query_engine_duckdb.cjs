// The DuckDB side of query_engine_compare beside it: loads the generated CSV files found in DATA_DIR
// into an in-memory database, limited to one thread (WHICH "one"), to WHICH threads (a number) or
// with DuckDB's default threads (WHICH "all"), and per query runs the query once to read its rows and then `runs` times timed.
// The two are separate runs so that the script can pin the one-thread run to the CPU the engine's
// one-core run uses, leaving the default run free to use every CPU.
// A timed run is the query and its result held by DuckDB, read no further than its row count:
// turning rows into script values costs about a second per million rows, which is the binding's
// cost and not the query's. Prints JSON: the version, the database's threads, and per query the
// median time in milliseconds and the rows of the first run (numbers as numbers, dates as
// "YYYY-MM-DD").
//
// node query_engine_duckdb.cjs MODULE_DIR DATA_DIR RUNS WHICH < queries.json
// MODULE_DIR is the folder whose node_modules holds @duckdb/node-api.

'use strict';

const fs = require('fs');
const path = require('path');

// The column types of every table the bench writes, in its CSV files' column order.
const TABLES = {
  orders: { id: 'BIGINT', customer: 'BIGINT', region: 'VARCHAR', amount: 'DOUBLE', day: 'DATE' },
  customers: { id: 'BIGINT', segment: 'VARCHAR' },
  T: { id: 'BIGINT', k: 'BIGINT', g: 'BIGINT', v: 'DOUBLE', x: 'DOUBLE', y: 'DOUBLE', w: 'VARCHAR' },
  D: { id: 'BIGINT', k: 'BIGINT', g: 'BIGINT', v: 'DOUBLE', x: 'DOUBLE', y: 'DOUBLE', w: 'VARCHAR' },
  E: { id: 'BIGINT', k: 'BIGINT', g: 'BIGINT', v: 'DOUBLE', x: 'DOUBLE', y: 'DOUBLE', w: 'VARCHAR' },
};

const plain = (v) => {
  if (typeof v === 'bigint') return Number(v);
  if (v !== null && typeof v === 'object') return String(v);
  return v;
};

async function open(duckdb, dataDir, threads) {
  const instance = await duckdb.DuckDBInstance.create(':memory:', threads ? { threads } : {});
  const con = await instance.connect();
  const csv = (file) => `'${path.join(dataDir, file).replaceAll("'", "''")}'`;
  for (const [table, columns] of Object.entries(TABLES)) {
    if (!fs.existsSync(path.join(dataDir, table + '.csv'))) continue;
    const types = Object.entries(columns).map(([c, t]) => `'${c}': '${t}'`).join(', ');
    await con.run(`CREATE TABLE "${table}" AS SELECT * FROM read_csv(${csv(table + '.csv')}, header = true,
        columns = {${types}})`);
  }
  const setting = (await con.runAndReadAll("SELECT current_setting('threads')")).getRows()[0][0];
  return { instance, con, threads: Number(setting) };
}

async function measure(con, sql, runs) {
  const rows = (await con.runAndReadAll(sql)).getRows().map((r) => r.map(plain));
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    const result = await con.run(sql);
    const count = result.rowCount;
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (count !== rows.length) throw new Error(`${sql}: ${count} rows timed, ${rows.length} read`);
  }
  times.sort((a, b) => a - b);
  return { median_ms: times[Math.floor(times.length / 2)], rows };
}

async function main() {
  const [moduleDir, dataDir, runsText, which] = process.argv.slice(2);
  const count = /^[1-9][0-9]*$/.test(which) ? which : null;
  if (which !== 'one' && which !== 'all' && count === null) {
    throw new Error(`WHICH must be "one", "all" or a number of threads, not ${which}`);
  }
  const runs = Math.max(1, Number(runsText));
  const queries = JSON.parse(fs.readFileSync(0, 'utf8'));
  const duckdb = require(require.resolve('@duckdb/node-api', { paths: [moduleDir] }));
  const db = await open(duckdb, dataDir, which === 'one' ? '1' : count);
  const version = (await db.con.runAndReadAll('SELECT version()')).getRows()[0][0];
  const out = { version, threads: db.threads, queries: {} };
  for (const q of queries) out.queries[q.name] = await measure(db.con, q.sql, runs);
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
