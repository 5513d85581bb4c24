#!/usr/bin/env bash
# Installs the Debian packages tervik needs to build and test. Idempotent:
# packages already present are left alone, and apt-get only runs when
# something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev          # Asio, Beast, URL, Describe, JSON (bench only)
  libssl-dev                # TLS for HTTPS/WSS clients
  libsodium-dev             # Ed25519, SHA-256, HMAC, ChaCha20-Poly1305, ristretto/ed25519 ops
  libpcre2-dev              # attention patterns
  libfmt-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev   # QUIC transport
  libunistring-dev          # its static archive, for GnuTLS linked into the programs
  libplist-dev              # property lists (update bundles)
  libnatpmp-dev libminiupnpc-dev   # port mapping of the peer port (NAT-PMP, UPnP IGD)
  miniupnpd-nftables conntrack   # the router of the port-mapping NAT tests (never started as a service)
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev  # fuzz targets (make fuzz)
  python3 tmux procps
  iproute2 nftables         # network namespaces and NATs of the transport's NAT tests
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
# The default Boost 1.74 development packages conflict with libboost1.81-dev.
conflicting=$(dpkg-query -W -f='${Package} ${Status}\n' 'libboost1.74*-dev' 'libboost-dev' 2>/dev/null \
  | awk '/install ok installed/ {print $1}' || true)
if [ -n "$conflicting" ]; then
  $SUDO apt-get remove -y $conflicting
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
