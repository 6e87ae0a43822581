// Loads the page scripts into a fresh V8 context, as the browser would load them one after
// another, so that their pure helpers can be tested without a browser.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const staticDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../static');

export function loadScripts(...names) {
  const context = vm.createContext({
    console,
    window: { addEventListener() {} },
    URL,
    URLSearchParams,
  });
  for (const name of names) {
    const file = path.join(staticDir, 'js', name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  // Top-level const and class declarations live in the context's global scope, not on the
  // context object: reach them by name.
  return (name) => vm.runInContext(name, context);
}
