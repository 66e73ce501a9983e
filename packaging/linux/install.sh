#!/bin/sh
# Installs drevik from this folder (the Linux tarball), or takes it out again.
#
#   sudo ./install.sh                     the program and its manual page under /usr/local
#   sudo ./install.sh --prefix /opt/drevik
#   sudo ./install.sh --uninstall         with the --prefix it was installed with
#
# The udev rule and the modules-load entry go to /etc/udev/rules.d and /etc/modules-load.d whatever the
# prefix: udev and systemd-modules-load read those folders on every distribution, and /usr/local ones only
# on recent ones. The licences and the README go to PREFIX/share/doc/drevik, with a list of what was put in
# place, which --uninstall follows: it removes those files and the folders the install made, once empty.
#
# DESTDIR, as in `make install`, puts everything below another root (a scratch folder, a package's
# staging area); nothing of the running system is then touched or asked.
set -eu

usage() {
    echo "usage: ./install.sh [--prefix DIR] [--uninstall]" >&2
    exit 2
}

prefix=/usr/local
uninstall=no
while [ $# -gt 0 ]; do
    case $1 in
        --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
        --prefix=*) prefix=${1#--prefix=}; shift ;;
        --uninstall) uninstall=yes; shift ;;
        -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "install.sh: unknown argument: $1" >&2; usage ;;
    esac
done
case $prefix in
    /*) ;;
    *) echo "install.sh: --prefix must be an absolute path, not '$prefix'" >&2; exit 2 ;;
esac
case $prefix in
    *"
"* | *"|"*) echo "install.sh: --prefix must not hold a line break or a '|'" >&2; exit 2 ;;
esac
prefix=${prefix%/}
[ -n "$prefix" ] || prefix=/
destdir=${DESTDIR:-}
destdir=${destdir%/}
here=$(cd "$(dirname "$0")" && pwd)

# Where each file goes, relative to the root: source name, target path, mode.
docdir=$prefix/share/doc/drevik
manifest=$docdir/installed-files
files() {
    printf '%s\n' "drevik|$prefix/bin/drevik|0755" \
        "drevik.1.gz|$prefix/share/man/man1/drevik.1.gz|0644" \
        "70-drevik.rules|/etc/udev/rules.d/70-drevik.rules|0644" \
        "drevik.conf|/etc/modules-load.d/drevik.conf|0644" \
        "LICENSE|$docdir/LICENSE|0644" \
        "README.md|$docdir/README.md|0644" \
        "THIRD-PARTY|$docdir/THIRD-PARTY|0644"
}

fail() {
    echo "install.sh: $1" >&2
    if [ -z "$destdir" ] && [ "$(id -u)" -ne 0 ]; then
        echo "install.sh: installing into $prefix and /etc needs root: run it with sudo" >&2
    fi
    exit 1
}

# mkdirs DIR: makes DIR and the folders above it that are missing, and records each one it made.
mkdirs() {
    [ -d "$destdir$1" ] && return 0
    mkdirs "$(dirname "$1")"
    mkdir -m 0755 "$destdir$1" || fail "cannot make the folder $destdir$1"
    made="$made$1
"
}

if [ "$uninstall" = yes ]; then
    if [ -f "$destdir$manifest" ]; then
        list=$(cat "$destdir$manifest")
    else
        echo "install.sh: no $destdir$manifest; removing drevik's files from their usual places" >&2
        list=$(files | cut -d'|' -f2)
    fi
    # Files first, then the folders the install made, deepest first; a folder that holds anything
    # else stays.
    echo "$list" | while IFS= read -r path; do
        [ -n "$path" ] || continue
        if [ -f "$destdir$path" ] || [ -L "$destdir$path" ]; then
            rm -f "$destdir$path" || fail "cannot remove $destdir$path"
            echo "removed $destdir$path"
        fi
    done
    rm -f "$destdir$manifest"
    echo "$list" | sort -r | while IFS= read -r path; do
        [ -n "$path" ] || continue
        if [ -d "$destdir$path" ]; then rmdir "$destdir$path" 2>/dev/null || true; fi
    done
    if [ -z "$destdir" ]; then
        echo "drevik is removed. The udev rule stops applying once udev reloads: sudo udevadm control --reload"
    fi
    exit 0
fi

for name in drevik drevik.1.gz 70-drevik.rules drevik.conf LICENSE README.md THIRD-PARTY; do
    [ -f "$here/$name" ] || fail "$here/$name is missing: run install.sh from the unpacked tarball"
done

made=""
installed=""
# Installed again over an earlier install: the folders that one made are still to be removed with it.
previous=""
if [ -f "$destdir$manifest" ]; then previous=$(cat "$destdir$manifest"); fi
# A here-document, not a pipe: the loop runs in this shell and what it records stays.
while IFS='|' read -r name path mode; do
    mkdirs "$(dirname "$path")"
    # Copied to a temporary name and moved into place, so that a running drevik is never overwritten
    # in place and an interrupted copy leaves no half a file.
    cp "$here/$name" "$destdir$path.new" || fail "cannot write $destdir$path"
    chmod "$mode" "$destdir$path.new"
    mv -f "$destdir$path.new" "$destdir$path" || fail "cannot write $destdir$path"
    installed="$installed$path
"
    echo "installed $destdir$path"
done <<LIST
$(files)
LIST
# The list: the files, then the folders made for them (removed by --uninstall once empty).
{
    printf '%s%s' "$installed" "$made"
    echo "$previous" | while IFS= read -r path; do
        if [ -n "$path" ] && [ -d "$destdir$path" ]; then echo "$path"; fi
    done
    echo "$manifest"
} | sed '/^$/d' | awk '!seen[$0]++' >"$destdir$manifest.new"
mv -f "$destdir$manifest.new" "$destdir$manifest"

[ -n "$destdir" ] && exit 0
echo
echo "Next, as root, load i2c-dev now (it loads at every boot from now on) and apply the udev rule:"
echo "  sudo modprobe i2c-dev && sudo udevadm control --reload && sudo udevadm trigger"
case ":$PATH:" in
    *":$prefix/bin:"*) echo "Then check the machine: drevik doctor" ;;
    *) echo "Then check the machine: $prefix/bin/drevik doctor ($prefix/bin is not in PATH)" ;;
esac
