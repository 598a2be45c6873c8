// Validates Kubernetes objects against the API's OpenAPI schemas, offline: the validators that
// the npm package kubernetes-models generates from them (pinned in package-lock.json).
//
//   node tests/deploy/validate_manifests.mjs < objects.json
//
// stdin: a JSON array of {"source": "...", "object": {...}} (tests/deploy/test_manifests.py
// reads the YAML). Prints one line per object, "ok SOURCE KIND" or "invalid SOURCE KIND: why";
// exits 1 when any is invalid or of a kind the package does not know.
import { readFileSync } from "node:fs";

const items = JSON.parse(readFileSync(0, "utf8"));
let failed = 0;
for (const { source, object } of items) {
  const { apiVersion = "", kind = "" } = object ?? {};
  let Model;
  try {
    // "apps/v1" -> kubernetes-models/apps/v1/KIND; the core group "v1" -> kubernetes-models/v1/KIND.
    Model = (await import(`kubernetes-models/${apiVersion}/${kind}`))[kind];
  } catch (e) {
    Model = undefined;
  }
  if (typeof Model !== "function") {
    console.log(`invalid ${source} ${kind}: no schema for ${apiVersion} ${kind}`);
    failed++;
    continue;
  }
  try {
    new Model(object).validate();
    console.log(`ok ${source} ${kind}`);
  } catch (e) {
    console.log(`invalid ${source} ${kind}: ${e.message}`);
    failed++;
  }
}
process.exit(failed ? 1 : 0);
