#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks use: wrk (the HTTP
# load client) and nginx (the static-file anchor of the control API bench,
# run by the bench as a plain process with a configuration of its own, never
# as a system service). tmux, the attach and status anchor, comes with
# install-deps.sh. Idempotent; `make bench` calls it.
set -euo pipefail

PACKAGES=(wrk nginx-light)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The nginx package would start and enable its service on install; a
# policy-rc.d that refuses every start keeps it a plain program. One that
# exists already is left as it is.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  added_policy=1
fi
cleanup() { if [ "$added_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

echo "installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
