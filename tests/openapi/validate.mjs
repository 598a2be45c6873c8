// Validates the service's OpenAPI document with an independent validator
// (@seriousme/openapi-schema-validator, a devDependency in package.json).
//
//   node tests/openapi/validate.mjs FILE   # e.g. written by the unit tests (UNICORN_OPENAPI_OUT)
//   node tests/openapi/validate.mjs URL    # e.g. http://127.0.0.1:8080/openapi.json
//
// Exits 0 when the document is a valid OpenAPI 3.1 document (the validator
// also resolves every $ref), 1 otherwise (with the validator's findings on stderr).
import { readFile } from "node:fs/promises";
import { Validator } from "@seriousme/openapi-schema-validator";

const source = process.argv[2];
if (!source) {
  console.error("usage: node tests/openapi/validate.mjs FILE|URL");
  process.exit(2);
}

async function load(where) {
  if (/^https?:\/\//.test(where)) {
    const res = await fetch(where);
    if (res.status !== 200) throw new Error(`GET ${where}: status ${res.status}`);
    const type = res.headers.get("content-type") ?? "";
    if (!type.startsWith("application/json")) throw new Error(`GET ${where}: content type ${type}`);
    return res.text();
  }
  return readFile(where, "utf8");
}

function fail(message, details) {
  console.error(`validate.mjs: ${source}: ${message}`);
  if (details !== undefined) console.error(typeof details === "string" ? details : JSON.stringify(details, null, 2));
  process.exit(1);
}

let doc;
try {
  doc = JSON.parse(await load(source));
} catch (err) {
  fail(`cannot read the document: ${err.message}`);
}

const validator = new Validator();
const res = await validator.validate(doc);
if (!res.valid) fail("not a valid OpenAPI document", res.errors);
if (!String(validator.version).startsWith("3.1")) fail(`OpenAPI version ${validator.version}, expected 3.1`);

console.log(`validate.mjs: ${source}: valid OpenAPI ${validator.version}, ${Object.keys(doc.paths ?? {}).length} paths`);
