// Loads event logs into Chrome DevTools' own trace engine, and prints what
// it made of each, as one line of JSON: the flows it drew (each the events
// it bound, as [name, phase, ts, tid]) and the threads it found.
//
// Usage: node devtools.mjs FOLDER LOG...   (FOLDER holds the node_modules
// that npm ci installed from package-lock.json)
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [folder, ...logs] = process.argv.slice(2);
const engine = path.join(folder, 'node_modules', '@paulirish', 'trace_engine', 'analyze-trace.mjs');
const {analyzeTrace} = await import(pathToFileURL(engine).href);
const results = [];
for (const log of logs) {
  const {parsedTrace} = await analyzeTrace(log);
  const flows = parsedTrace.data.Flows.flows.map(flow => flow.map(e => [e.name, e.ph, e.ts, e.tid]));
  const threads = [];
  for (const process of parsedTrace.data.Renderer.processes.values()) {
    threads.push(...process.threads.keys());
  }
  results.push({flows, threads});
}
process.stdout.write(JSON.stringify(results) + '\n');
