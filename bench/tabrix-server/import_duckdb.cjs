// The reference beside stored_query_http.py's imports: DuckDB reading the same NDJSON file into an
// in-memory table (read_json, the columns and their types given, as the import's dataset gives
// them), on THREADS threads, RUNS times into a fresh table each. Prints JSON: the version, the
// threads and the median time of a load in milliseconds, with the rows loaded.
//
// node import_duckdb.cjs MODULE_DIR FILE THREADS RUNS < columns.json
// columns.json is an object of column name to DuckDB type, in the file's member order.

'use strict';

const fs = require('fs');

async function main() {
  const [moduleDir, file, threads, runsText] = process.argv.slice(2);
  const columns = JSON.parse(fs.readFileSync(0, 'utf8'));
  const duckdb = require(require.resolve('@duckdb/node-api', { paths: [moduleDir] }));
  const instance = await duckdb.DuckDBInstance.create(':memory:', { threads });
  const con = await instance.connect();
  const types = Object.entries(columns).map(([c, t]) => `'${c.replaceAll("'", "''")}': '${t}'`).join(', ');
  const source = `read_json('${file.replaceAll("'", "''")}', format = 'newline_delimited', columns = {${types}})`;
  const times = [];
  let rows = 0;
  for (let i = 0; i < Math.max(1, Number(runsText)); ++i) {
    await con.run('DROP TABLE IF EXISTS loaded');
    const start = process.hrtime.bigint();
    await con.run(`CREATE TABLE loaded AS SELECT * FROM ${source}`);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    rows = Number((await con.runAndReadAll('SELECT COUNT(*) FROM loaded')).getRows()[0][0]);
  }
  times.sort((a, b) => a - b);
  const version = (await con.runAndReadAll('SELECT version()')).getRows()[0][0];
  const setting = (await con.runAndReadAll("SELECT current_setting('threads')")).getRows()[0][0];
  process.stdout.write(JSON.stringify({ version, threads: Number(setting), median_ms: times[Math.floor(times.length / 2)], rows }));
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
