#!/usr/bin/env bash
# install-test.sh: checks velna as users install it, from the builds in build/
# (the machine's own architecture) and, when it exists, build-armhf/ (armhf).
#
# - The Debian package: made with cpack and unpacked into a scratch root;
#   every module of the package is imported from there, and each module and
#   each of our shared libraries must come from that root, not from a build
#   tree (the armhf package too, under qemu, when tools/armhf-test.sh has made
#   its wrappers). Then the example application (the local store) runs from
#   the package's files, the interpreter finding the package by itself.
# - cmake --install --prefix /usr/local: the example application runs from
#   there the same way, and the README's outside CMake project builds
#   examples/encrypt_bytes.cpp against the installed libvelna with
#   find_package(velna) and runs it.
#
# - As root, on a machine where no velna is installed yet: the package is
#   installed with dpkg, every module imported as root (which writes compiled
#   files beside the Python sources) and the package purged again; nothing of
#   it may be left (see dpkg_round_trip below).
#
# Apart from that last check, nothing is installed on the machine itself (see
# installed() below), so it needs no privileges and runs in a chroot as well.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
repo=$PWD

pkg() {  # pkg BUILD_DIR: makes the package, prints its path
  (cd "$1" && cpack -G DEB -B "$PWD/package" >/dev/null)
  ls "$1"/package/velna_*.deb
}

# import_all PYTHON ROOT: imports every module found under ROOT's package
# folder with PYTHON, from ROOT alone.
import_all() {
  local python=$1 root=$2 site
  site=$(cd "$root" && find . -type f -path '*/velna/__init__.py' | head -1)
  site=$(realpath "$root/$(dirname "$(dirname "$site")")")
  (cd "$tmp" && env -u PYTHONPATH PYTHONPATH="$site" PYTHONNOUSERSITE=1 "$python" - "$site" "$root" <<'PY'
import importlib, os, sys
site, root = sys.argv[1], os.path.realpath(sys.argv[2])
names = []
for dirpath, _, files in os.walk(os.path.join(site, "velna")):
    for f in files:
        if f.endswith(".py") or f.endswith(".so"):
            rel = os.path.relpath(os.path.join(dirpath, f.split(".")[0]), site)
            name = rel.replace(os.sep, ".")
            names.append(name[: -len(".__init__")] if name.endswith(".__init__") else name)
for name in sorted(set(names)):
    module = importlib.import_module(name)
    where = os.path.realpath(module.__file__)
    assert where.startswith(root + os.sep), f"{name} loaded from {where}"
libs = sorted({line.split()[-1] for line in open("/proc/self/maps") if "/libvelna" in line})
assert libs and all(os.path.realpath(l).startswith(root + os.sep) for l in libs), libs
print(f"imported {len(set(names))} modules from {site}; libraries: {', '.join(libs)}")
PY
  )
}

# installed ROOT SITE: runs the example application of tools/example.sh
# (local store, two processes) as if ROOT's files had been installed, with
# the interpreter finding the package in SITE (a path below /usr) on its own.
# A copy of Debian's interpreter in ROOT/usr/bin, with a link to the standard
# library beside it, has ROOT/usr as its prefix: its site folders are those
# it has under /usr, moved into ROOT, and nothing else (the system's own
# dist-packages among them). No PYTHONPATH; run from a scratch folder.
installed() {
  local root=$1 site=$2 out=$tmp/main-job.out python version
  version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  python=$root/usr/bin/python3
  mkdir -p "$root/usr/bin" "$root/usr/lib"
  cp "$(readlink -f /usr/bin/python3)" "$python"
  ln -sfn "/usr/lib/python$version" "$root/usr/lib/python$version"
  (
    cd "$tmp" && unset PYTHONPATH PYTHONHOME
    where=$("$python" -c 'import velna; print(velna.__file__)')
    [ "$where" = "$root$site/velna/__init__.py" ] || { echo "velna imported from $where, not $root$site"; exit 1; }
    store=$(mktemp -d)
    "$python" "$repo/examples/share_file.py" --root "$store/store" grant
    "$python" "$repo/examples/share_file.py" --root "$store/store" open
    rm -rf "$store"
  ) >"$out" 2>&1 || { cat "$out"; return 1; }
  grep -qx "checksum matches the original" "$out" || { cat "$out"; return 1; }
  echo "main job ran from $site: $(grep '^opened ' "$out")"
}

# dpkg_round_trip DEB: installs DEB on this machine with dpkg, checks that its
# Python files were compiled, imports every module as root plainly and with
# -O (each writes compiled files of its own), purges the package, and checks
# that none of its files and none of the folders it made is left, and that
# velna no longer imports. Only as root, and only when velna is installed
# neither as a package nor otherwise; the package is purged again whatever
# happens.
dpkg_round_trip() {
  local deb=$1 path left=() site flags compiled
  if [ "$(id -u)" -ne 0 ]; then
    echo "dpkg round trip skipped: it needs root"
    return
  fi
  if dpkg-query -W -f='${Status}' velna 2>/dev/null | grep -q 'ok installed' ||
    (cd "$tmp" && env -u PYTHONPATH /usr/bin/python3 -c 'import velna' 2>/dev/null); then
    echo "dpkg round trip skipped: velna is installed on this machine already"
    return
  fi
  # The package's paths, and those of them that are there before it.
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's,^\.,,' -e 's,/$,,' | grep . >"$tmp/paths"
  while read -r path; do
    [ ! -e "$path" ] || echo "$path"
  done <"$tmp/paths" >"$tmp/there-before"
  trap 'dpkg --purge velna >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; return 1; }
  site=$(dpkg-query -L velna | sed -n 's,/velna/__init__\.py$,,p' | head -n 1)
  ls "$site"/velna/__pycache__/__init__.*.pyc >/dev/null 2>&1 ||
    { echo "the package's Python files were not compiled when it was installed"; return 1; }
  for flags in "" -O; do
    (cd "$tmp" && env -u PYTHONPATH -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 $flags -c '
import importlib, pkgutil, velna
for m in pkgutil.walk_packages(velna.__path__, "velna."):
    importlib.import_module(m.name)') || return 1
  done
  compiled=$(find "$site/velna" -name '*.pyc' | wc -l)
  dpkg --purge velna >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; return 1; }
  trap 'rm -rf "$tmp"' EXIT
  while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      grep -qxF "$path" "$tmp/there-before" || left+=("$path")
    fi
  done <"$tmp/paths"
  if ((${#left[@]})); then
    printf 'left behind by dpkg --purge: %s\n' "${left[@]}"
    rm -rf "${left[@]}"  # the machine as it was
    return 1
  fi
  if (cd "$tmp" && env -u PYTHONPATH /usr/bin/python3 -c 'import velna' 2>/dev/null); then
    echo "velna still imports after dpkg --purge"
    return 1
  fi
  echo "installed with dpkg, imported as root ($compiled compiled files), purged: nothing left"
}

native=$(pkg build)
echo "== package $(basename "$native")"
dpkg-deb -x "$native" "$tmp/deb"
import_all /usr/bin/python3 "$tmp/deb"
installed "$tmp/deb" /usr/lib/python3/dist-packages
dpkg_round_trip "$native"

echo "== cmake --install build --prefix /usr/local"
DESTDIR="$tmp/local" cmake --install build --prefix /usr/local >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }
site=$(/usr/bin/python3 -c 'import sys; print("/usr/local/lib/python%d.%d/dist-packages" % sys.version_info[:2])')
installed "$tmp/local" "$site"

# The outside project is the README's own CMakeLists.txt.
mkdir -p "$tmp/app"
sed -n '/^```cmake$/,/^```$/{/^```/d;p}' README.md >"$tmp/app/CMakeLists.txt"
grep -q 'find_package(velna' "$tmp/app/CMakeLists.txt" || { echo "README.md has no CMake project" >&2; exit 1; }
cp examples/encrypt_bytes.cpp "$tmp/app/"
(
  cd "$tmp/app"
  cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$tmp/local/usr/local" && ninja -C build
) >"$tmp/app.log" 2>&1 || { cat "$tmp/app.log"; exit 1; }
"$tmp/app/build/encrypt_bytes" >"$tmp/app.out"
# The program prints the message it decrypted and that message's SHA-384.
message=$(sed -n 1p "$tmp/app.out")
[ "$(sed -n 2p "$tmp/app.out")" = "$(printf '%s' "$message" | sha384sum | cut -d' ' -f1)" ] ||
  { cat "$tmp/app.out"; exit 1; }
echo "encrypt_bytes.cpp built with find_package(velna) against /usr/local: \"$message\""

# The README's commands that remove what cmake --install installed, run on the
# copy in $tmp/local (the manifest names the paths without it): nothing of
# velna may be left there, compiled files that imports wrote included.
sed "s,^,$tmp/local," build/install_manifest.txt >"$tmp/manifest"
sed -n '/^    xargs .*install_manifest/,/^$/p' README.md |
  sed -e "s,build/install_manifest.txt,$tmp/manifest," -e "s, /usr/local, $tmp/local/usr/local,g" >"$tmp/remove.sh"
grep -q "rm -rf $tmp/local/usr/local/" "$tmp/remove.sh" ||
  { echo "README.md has no commands that remove what cmake --install installed" >&2; exit 1; }
bash -eu "$tmp/remove.sh"
left=$(find "$tmp/local/usr/local" ! -type d -o -path '*velna*' | head -5)
[ -z "$left" ] || { echo "left behind by the README's commands: $left"; exit 1; }
echo "the README's commands removed what cmake --install installed"

if [ -d build-armhf ]; then
  armhf=$(pkg build-armhf)
  echo "== package $(basename "$armhf")"
  dpkg-deb -x "$armhf" "$tmp/armhf"
  if [ -x build-armhf/qemu/python3 ]; then
    import_all "$PWD/build-armhf/qemu/python3" "$tmp/armhf"
  fi
fi
