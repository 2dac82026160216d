#!/usr/bin/env bash
# The Debian package on this machine, in steps that ctest runs in order (a fixture):
#   package_test.sh build     pack the build tree, check the .deb's fields and files, lintian
#   package_test.sh install   apt-get install it; the installed files and the menu entry
#   package_test.sh remove    apt-get remove it; nothing of it is left
#   package_test.sh ours -- COMMAND...
#                             runs COMMAND only when the installed copy is the one this run
#                             installed: the install marker is there and /usr/bin's binary is
#                             the packed one
# Environment: OV_SOURCE_DIR, OV_BUILD_DIR (a release-flag build tree), OV_VERSION (the
# project's), OV_ARTIFACTS (the .deb's path and the install marker go there).
# The install step needs root (or sudo without a password) and skips (77) without it, or when
# the package is installed already: the test never replaces or removes a copy it did not install.
# Where CI=true or OV_NO_SKIPS=1 those skips fail instead.
set -euo pipefail
. "$(dirname "$0")/../support/no_skips.sh"

: "${OV_SOURCE_DIR:?}" "${OV_BUILD_DIR:?}" "${OV_VERSION:?}" "${OV_ARTIFACTS:?}"
name=ostrane-velloq
arch="$(dpkg --print-architecture)"
deb_path_file="$OV_ARTIFACTS/deb-path"
marker="$OV_ARTIFACTS/installed-by-test"
mkdir -p "$OV_ARTIFACTS"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# A measured figure: printed, and kept in figures.txt (the test command shows that file).
figure() {
  echo "FIGURE: $*"
  echo "$*" >>"$OV_ARTIFACTS/figures.txt"
}

# Every file of the package (no directories) with its mode and owner: "mode owner path".
expected_files() {
  echo "-rwxr-xr-x root/root ./usr/bin/$name"
  echo "-rw-r--r-- root/root ./usr/share/applications/$name.desktop"
  for size in 16 24 32 48 64 128 256; do
    echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/$name.png"
  done
  echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/$name.svg"
  echo "-rw-r--r-- root/root ./usr/share/man/man1/$name.1.gz"
  echo "-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz"
  echo "-rw-r--r-- root/root ./usr/share/doc/$name/copyright"
}

# "mode owner path" of each non-directory entry of the .deb, sorted.
deb_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort; }

sudo_cmd=()
can_be_root() {
  [[ $(id -u) -eq 0 ]] && return 0
  sudo -n true 2>/dev/null && sudo_cmd=(sudo -n) && return 0
  return 1
}

apt_get() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}

installed_status() { dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null || true; }

step_build() {
  local deb
  : >"$OV_ARTIFACTS/figures.txt"
  deb="$("$OV_SOURCE_DIR/scripts/package" "$OV_BUILD_DIR")" || fail "scripts/package failed"
  [[ -f "$deb" ]] || fail "scripts/package printed no file: '$deb'"
  [[ "$(basename "$deb")" == "${name}_${OV_VERSION}_${arch}.deb" ]] ||
    fail "the package is named $(basename "$deb"), not ${name}_${OV_VERSION}_${arch}.deb"
  echo "$deb" >"$deb_path_file"

  # The control fields.
  local field want got
  while read -r field want; do
    got="$(dpkg-deb -f "$deb" "$field")"
    [[ "$got" == "$want" ]] || fail "$field is '$got', not '$want'"
  done <<FIELDS
Package $name
Version $OV_VERSION
Architecture $arch
Section net
Priority optional
FIELDS
  local newest
  newest="$(dpkg-parsechangelog -l "$OV_SOURCE_DIR/packaging/changelog" -S Version)"
  [[ "$newest" == "$OV_VERSION" ]] ||
    fail "packaging/changelog's newest entry is $newest; add one for $OV_VERSION"

  # Exactly the expected files, with their modes and owners.
  diff <(expected_files | sort) <(deb_files "$deb") >&2 ||
    fail "the package's files differ from the expected ones (< expected, > packaged)"

  # The binary is stripped, and every library it links is a dependency found by dpkg-shlibdeps
  # (the control file lists no library by hand).
  local unpacked="$OV_ARTIFACTS/unpacked"
  rm -rf "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  local bin="$unpacked/usr/bin/$name"
  local sections
  sections="$(readelf -S "$bin")"
  grep -qE '\.(symtab|debug_info)\b' <<<"$sections" && fail "the packaged binary is not stripped"
  local depends soname lib owner candidate
  depends="$(dpkg-deb -f "$deb" Depends)"
  [[ -n "$depends" ]] || fail "the package has no Depends"
  local depended
  depended="$(sed 's/[,|]/\n/g' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g')"
  while read -r soname; do
    lib="$(ldconfig -p | awk -v so="$soname" '$1 == so && !seen {print $NF; seen = 1}')"
    [[ -n "$lib" ]] || fail "$soname (needed by the binary) is not on this system"
    # dpkg knows a library by the path its package ships, with or without the /usr prefix.
    owner=""
    for candidate in "$lib" "$(readlink -f "$lib")" "/usr$lib" "${lib#/usr}"; do
      owner="$(dpkg-query -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 {print $1}')" || true
      [[ -n "$owner" ]] && break
    done
    [[ -n "$owner" ]] || fail "no package owns $lib ($soname)"
    grep -qxF "$owner" <<<"$depended" ||
      fail "$soname comes from $owner, which Depends does not name: $depends"
  done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

  # lintian: no error; the rest is printed.
  local report
  report="$(lintian --tag-display-limit 0 "$deb" 2>&1)" || true
  echo "lintian:"
  echo "${report:-(nothing)}" | sed 's/^/  /'
  grep -q '^E: ' <<<"$report" && fail "lintian reports errors"
  figure "package $(basename "$deb"): $(stat -c %s "$deb") bytes"
  figure "installed size $(dpkg-deb -f "$deb" Installed-Size) KiB; binary $(stat -c %s "$bin") bytes (stripped)"
}

step_install() {
  local deb status
  deb="$(cat "$deb_path_file")"
  status="$(installed_status)"
  if [[ "$status" == ii* && ! -f "$marker" ]]; then
    skip_or_fail "$name is installed already; this test installs and removes its own copy only"
  fi
  can_be_root || skip_or_fail "installing a package needs root or sudo without a password"
  # The marker goes first: a half-done install is still ours to remove.
  touch "$marker"
  apt_get install "$deb" || fail "apt-get install $deb failed"
  status="$(installed_status)"
  [[ "$status" == "ii " ]] || fail "dpkg says '$status' after the install"
  [[ "$(dpkg-query -W -f='${Version}' "$name")" == "$OV_VERSION" ]] || fail "another version is installed"
  # Every installed file is the one packed (dpkg compares them with the package's checksums).
  local changed
  changed="$(dpkg --verify "$name" 2>&1)" || true
  [[ -z "$changed" ]] || fail "installed files differ from the package: $changed"
  [[ "$(command -v "$name")" == "/usr/bin/$name" ]] || fail "$name is not found on PATH as /usr/bin/$name"
  local entry=/usr/share/applications/$name.desktop validation
  validation="$(desktop-file-validate "$entry" 2>&1)" || fail "desktop-file-validate: $validation"
  [[ -z "$validation" ]] || fail "desktop-file-validate: $validation"
  figure "installed binary /usr/bin/$name: $(stat -c %s "/usr/bin/$name") bytes"
}

step_remove() {
  if [[ ! -f "$marker" ]]; then
    echo "nothing to remove: this test did not install $name"
    return 0
  fi
  can_be_root || fail "removing the package needs root or sudo without a password"
  local deb
  deb="$(cat "$deb_path_file")"
  if [[ -n "$(installed_status)" ]]; then
    apt_get remove "$name" || fail "apt-get remove $name failed"
  fi
  rm -f "$marker"
  local status
  status="$(installed_status)"
  [[ -z "$status" || "$status" == un* ]] || fail "dpkg says '$status' after the removal"
  # No file of the package is left; a directory of it stays only while another package owns it.
  local kind path left=()
  while read -r kind path; do
    path="${path#.}"
    path="${path%/}"
    [[ -z "$path" || "$path" == / ]] && continue
    if [[ "$kind" == d* ]]; then
      [[ -d "$path" ]] && ! dpkg-query -S "$path" >/dev/null 2>&1 && left+=("$path/")
    else
      [[ -e "$path" || -L "$path" ]] && left+=("$path")
    fi
  done < <(dpkg-deb -c "$deb" | awk '{print $1, $6}')
  ((${#left[@]} == 0)) || fail "left behind after the removal: ${left[*]}"
  echo "removed; nothing of $name is left"
}

# The tests that use the installed program run it only when it is this run's: a copy installed
# before (the install step then skipped) or left by an older build is never taken for it.
step_ours() {
  [[ "${1:-}" == -- ]] && shift
  (($# > 0)) || fail "ours: no command given"
  [[ -f "$marker" ]] || fail "the installed $name is not this run's (no install marker): the install step did not install it"
  local packed="$OV_ARTIFACTS/unpacked/usr/bin/$name"
  [[ -f "$packed" ]] || fail "the packed binary $packed is missing: the build step did not run"
  cmp -s "$packed" "/usr/bin/$name" || fail "/usr/bin/$name is not the binary just packed"
  exec "$@"
}

case "${1:-}" in
  build) step_build ;;
  install) step_install ;;
  remove) step_remove ;;
  ours) shift; step_ours "$@" ;;
  *) echo "usage: package_test.sh build|install|remove|ours -- COMMAND..." >&2; exit 2 ;;
esac
