#!/usr/bin/env bash
# Fails when a source file includes a header from a layer it may not use, or when the protocol
# layer reaches for the operating system: each folder of src/ is one library that links only
# the layers beneath it (ARCHITECTURE.md).
#
#   check_layers.sh <src folder>
set -euo pipefail
src=${1:?usage: check_layers.sh <src folder>}

declare -A allowed=(
  [base]=""
  [sniff]=""
  [http]="base sniff"
  [router]="base http"
  [server]="base http"
  [page_handler]="base http"
  [command_line]=""
  [server_main]="base http router server page_handler command_line"
)
# Headers whose only use is system calls: the protocol layer, the sniffer and the page handler
# make none (the transport reads the page for the handler).
io_headers='unistd\.h|fcntl\.h|sys/socket\.h|sys/epoll\.h|sys/ioctl\.h|sys/stat\.h|sys/mman\.h|liburing\.h|poll\.h|sys/eventfd\.h'

status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [[ ! -v allowed[$layer] ]]; then
    echo "src/$layer: a folder with no place among the layers"
    status=1
    continue
  fi
  while IFS=: read -r file line include; do
    used=${include%%/*}
    if [[ $used != "$layer" && " ${allowed[$layer]} " != *" $used "* ]]; then
      echo "${file#"$src"/}:$line: includes \"$include\", but $layer may use only: ${allowed[$layer]:-nothing}"
      status=1
    fi
  done < <(grep -HnoE '^#include "[^"]+"' "$dir"*.h "$dir"*.cc 2>/dev/null |
             sed -E 's/#include "([^"]+)"/\1/')
  if [[ $layer == http || $layer == sniff || $layer == page_handler ]]; then
    if hits=$(grep -HnE "^#include <($io_headers)>" "$dir"*.h "$dir"*.cc 2>/dev/null); then
      echo "$hits" | sed "s|^$src/||; s|\$|: the $layer layer makes no system calls|"
      status=1
    fi
  fi
done
[[ $status == 0 ]] && echo "every include stays within its layer"
exit $status
