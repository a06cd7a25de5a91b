#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Does nothing when all are present; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost-all-dev nlohmann-json3-dev libcpp-httplib-dev
  libsqlitecpp-dev libsqlite3-dev libspdlog-dev libfmt-dev
  libssl-dev ca-certificates openssl zlib1g-dev libbrotli-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 tshark curl
  ola libpcap-dev libcoap3-bin python3-cryptography python3-websockets sqlite3
  clang libfuzzer-14-dev
  chromium wrk
)

# The browser client's toolchain. A node found on PATH is used as it is: this Debian's nodejs
# may carry its own npm, which the separate npm package conflicts with.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer for it.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
