#!/usr/bin/env bash
# Installs the packages tervik needs to build and test: Debian's with
# apt-get, or on macOS Homebrew's. Idempotent: packages already present are
# left alone, and the package manager only runs when something is missing.
set -euo pipefail

if [ "$(uname -s)" = "Darwin" ]; then
  if ! command -v brew >/dev/null 2>&1; then
    echo "tervik builds with Homebrew's packages on macOS; install Homebrew first (https://brew.sh)" >&2
    exit 1
  fi
  FORMULAE=(
    cmake ninja ccache pkgconf python tmux
    boost                     # Asio, Beast, URL, Describe, JSON (bench only)
    openssl@3 libsodium pcre2 fmt libplist googletest
    libngtcp2 gnutls          # QUIC transport
    autoconf automake libtool # ngtcp2's GnuTLS helper, below
  )
  missing=()
  for f in "${FORMULAE[@]}"; do
    brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    brew install "${missing[@]}"
  fi
  # Homebrew's libngtcp2 comes with its OpenSSL crypto helper only; the
  # transport's TLS is GnuTLS (raw public keys), so ngtcp2's GnuTLS helper is
  # built from the very source Homebrew's formula uses, into a prefix of our
  # own that the Makefile hands to CMake (TERVIK_DEPS_PREFIX).
  prefix="${TERVIK_DEPS_PREFIX:-$HOME/Library/Caches/tervik/deps}"
  version=$(brew list --versions libngtcp2 | awk '{print $2}')
  if [ ! -f "$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc" ] || [ "$(cat "$prefix/ngtcp2-version" 2>/dev/null)" != "$version" ]; then
    brew fetch --build-from-source --formula libngtcp2 >/dev/null
    tarball=$(brew --cache --build-from-source --formula libngtcp2)
    work=$(mktemp -d)
    tar -xf "$tarball" -C "$work" --strip-components=1
    (cd "$work" && ./configure --prefix="$prefix" --enable-lib-only --disable-shared --with-gnutls --without-openssl \
       PKG_CONFIG_PATH="$(brew --prefix gnutls)/lib/pkgconfig" && make -j"$(sysctl -n hw.ncpu)" install)
    echo "$version" > "$prefix/ngtcp2-version"
    rm -rf "$work"
  fi
  exit 0
fi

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
  clang-format              # the tree's formatting (make format, make check-format)
  clang-16 libc++-16-dev libc++abi-16-dev googletest   # the stand-in for a Mac's toolchain (make portable-test)
  python3 tmux procps lsof  # lsof: listening ports where /proc is not read (make portable-test)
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
