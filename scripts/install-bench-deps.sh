#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks use: wrk (the HTTP
# load client), nginx (the static-file anchor of the control API bench, run
# by the bench as a plain process with a configuration of its own, never as
# a system service), and openssh-server with rsync (the `ssh -L` anchor of
# the forward bench and the `rsync -a` anchor of the workshop bench, through
# a temporary sshd the bench starts itself; the system service stays off). tmux, the attach and status anchor, comes with
# install-deps.sh. Idempotent; `make bench` calls it.
set -euo pipefail

PACKAGES=(wrk nginx-light openssh-server rsync)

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

# The nginx and openssh-server packages would start their services on install; a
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
