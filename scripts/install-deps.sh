#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl curl
  libfmt-dev libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libprotobuf-dev protobuf-compiler zlib1g-dev libsqlite3-dev
  libzip-dev libjpeg62-turbo-dev libx11-dev libxrandr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgoogle-perftools-dev
  xvfb xauth clang libclang-rt-14-dev clang-19 libclang-rt-19-dev
  nginx-light wrk python3 ccache sqlite3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${ORVANE_WITH_BROWSER:-1}" = 1 ] && [ ! -x /usr/bin/chromium ]; then
  missing+=(chromium)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages of every Node.js part of the repository (player page, simulator,
# interoperability and browser tests), installed from their lock files.
root="$(cd "$(dirname "$0")/.." && pwd)"
while IFS= read -r lock; do
  dir="$(dirname "$lock")"
  stamp="$dir/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) && cp "$lock" "$stamp"
  fi
done < <(find "$root" -name package-lock.json -not -path '*/node_modules/*' -not -path "$root/build/*" | sort)
