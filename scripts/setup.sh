#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libzstd-dev libsodium-dev libfmt-dev libspdlog-dev
  libcurl4-gnutls-dev libarchive-dev zlib1g-dev nettle-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libasio-dev nlohmann-json3-dev
  libssh2-1-dev libnghttp2-dev libpsl-dev librtmp-dev libldap-dev libsasl2-dev libkrb5-dev
  libidn2-dev libunistring-dev libbrotli-dev libssl-dev libp11-kit-dev libtasn1-6-dev libgmp-dev libgpg-error-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux
  openssh-server openssh-client
  iproute2 nftables
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
