# What peers.sh and latency.sh share (sourced): the benchmark packages, the npm packages, the
# program to measure.

# Installs the packages of bench/deps.txt that are missing.
bench_install_deps() {
  local missing=() pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done <"$root/bench/deps.txt"
  if ((${#missing[@]})); then
    echo "bench: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The npm packages of the development server and the viewers (scripts/setup installs them).
bench_npm() {
  local dir
  for dir in tools/devserver tests/e2e; do
    if [[ ! -d "$root/$dir/node_modules" ]]; then
      echo "bench: installing npm packages in $dir" >&2
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
}

# Sets OV_PROGRAM: the one given, else the release build's, brought up to date with the sources.
bench_program() {
  if [[ -n "${OV_PROGRAM:-}" ]]; then
    [[ -x "$OV_PROGRAM" ]] || { echo "bench: OV_PROGRAM=$OV_PROGRAM is not a program" >&2; exit 1; }
  else
    (cd "$root" && { [[ -f build/release/build.ninja ]] || cmake --preset release >/dev/null; } &&
      cmake --build --preset release --target ostrane-velloq -j"${JOBS:-2}" >&2)
    OV_PROGRAM="$root/build/release/src/host/ostrane-velloq"
  fi
  export OV_PROGRAM OV_SOURCE_DIR="$root"
}
