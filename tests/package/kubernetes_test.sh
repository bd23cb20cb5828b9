#!/usr/bin/env bash
# Checks that deploy/kubernetes.yaml parses, runs the image that `make image` builds, and keeps
# what the deployment relies on: TCP probes (every path answers 418, which an HTTP probe counts
# as a failure), the page from the ConfigMap as the working directory, and the locked-down
# security context. Needs python3 with PyYAML: exits 77 (skipped) without it.
# Usage: kubernetes_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
if ! python3 -c 'import yaml' 2>/dev/null; then
  echo "skipped: python3 with the yaml module not found (Debian: python3-yaml)"
  exit 77
fi
image=$(make -s -C "$source_dir" image-name)

python3 - "$source_dir/deploy/kubernetes.yaml" "$image" <<'PYTHON'
import sys
import yaml

path, image = sys.argv[1], sys.argv[2]
with open(path) as f:
    documents = {d["kind"]: d for d in yaml.safe_load_all(f) if d}
errors = []
def check(condition, what):
    if not condition:
        errors.append(what)

check(set(documents) == {"ConfigMap", "Deployment", "Service"},
      f"kinds are {sorted(documents)}, not ConfigMap, Deployment and Service")
deployment = documents["Deployment"]["spec"]
pod = deployment["template"]["spec"]
(container,) = pod["containers"]
check(deployment["replicas"] == 3, "replicas is not 3")
check(container["image"] == image, f"image {container['image']}, but make image builds {image}")
check(documents["ConfigMap"]["data"].get("zelbor.html"), "the ConfigMap holds no zelbor.html")
mounts = {m["name"]: m for m in container["volumeMounts"]}
volumes = {v["name"]: v for v in pod["volumes"]}
page = [n for n, v in volumes.items()
        if v.get("configMap", {}).get("name") == documents["ConfigMap"]["metadata"]["name"]]
check(page and mounts.get(page[0], {}).get("mountPath") == "/srv"
      and mounts[page[0]].get("readOnly"), "the ConfigMap is not mounted read-only at /srv")
for probe in ("readinessProbe", "livenessProbe"):
    check(set(container.get(probe, {})) & {"tcpSocket", "httpGet"} == {"tcpSocket"},
          f"{probe} is not a tcpSocket probe")
resources = container.get("resources", {})
check(all(k in resources.get(kind, {}) for kind in ("requests", "limits") for k in ("cpu", "memory")),
      "cpu and memory requests and limits are not all set")
context = {**pod.get("securityContext", {}), **container.get("securityContext", {})}
check(context.get("runAsNonRoot") is True, "runAsNonRoot is not true")
check(context.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem is not true")
check(context.get("capabilities", {}).get("drop") == ["ALL"], "capabilities are not all dropped")
check(context.get("seccompProfile", {}).get("type") == "RuntimeDefault",
      "seccompProfile is not RuntimeDefault")
service = documents["Service"]["spec"]
check(service["selector"] == deployment["selector"]["matchLabels"],
      "the Service does not select the Deployment's pods")
check(service["ports"][0]["targetPort"] in ("http", 8080), "the Service does not target port 8080")
if errors:
    sys.exit("FAIL: " + "; ".join(errors))
print(f"ok: {path} runs {image}")
PYTHON
