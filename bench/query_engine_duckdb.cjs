// The DuckDB side of bench/query_engine_compare: loads the generated CSV files into an in-memory
// database limited to one thread, runs every query once to warm up and then `runs` times, and
// prints JSON: the version, and per query the median time in milliseconds and the rows of the
// first run (numbers as numbers, dates as "YYYY-MM-DD").
//
// node query_engine_duckdb.cjs MODULE_DIR DATA_DIR RUNS < queries.json
// MODULE_DIR is the folder whose node_modules holds @duckdb/node-api.

'use strict';

const fs = require('fs');
const path = require('path');

async function main() {
  const [moduleDir, dataDir, runsText] = process.argv.slice(2);
  const runs = Number(runsText);
  const queries = JSON.parse(fs.readFileSync(0, 'utf8'));
  const duckdb = require(require.resolve('@duckdb/node-api', { paths: [moduleDir] }));
  const instance = await duckdb.DuckDBInstance.create(':memory:', { threads: '1' });
  const con = await instance.connect();
  await con.run('SET threads = 1');
  const csv = (file) => `'${path.join(dataDir, file).replaceAll("'", "''")}'`;
  await con.run(`CREATE TABLE orders AS SELECT * FROM read_csv(${csv('orders.csv')}, header = true, columns = {
      'id': 'BIGINT', 'customer': 'BIGINT', 'region': 'VARCHAR', 'amount': 'DOUBLE', 'day': 'DATE'})`);
  await con.run(`CREATE TABLE customers AS SELECT * FROM read_csv(${csv('customers.csv')}, header = true,
      columns = {'id': 'BIGINT', 'segment': 'VARCHAR'})`);
  const threads = (await con.runAndReadAll("SELECT current_setting('threads')")).getRows()[0][0];
  const version = (await con.runAndReadAll('SELECT version()')).getRows()[0][0];

  const plain = (v) => {
    if (typeof v === 'bigint') return Number(v);
    if (v !== null && typeof v === 'object') return String(v);
    return v;
  };
  const out = { version, threads: Number(threads), queries: {} };
  for (const q of queries) {
    let rows = null;
    const times = [];
    for (let i = 0; i <= runs; ++i) {
      const start = process.hrtime.bigint();
      const reader = await con.runAndReadAll(q.sql);
      const got = reader.getRows();
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      if (i === 0) rows = got.map((r) => r.map(plain));
      else times.push(ms);
    }
    times.sort((a, b) => a - b);
    out.queries[q.name] = { median_ms: times[Math.floor(times.length / 2)], rows };
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
