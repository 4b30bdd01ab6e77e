#!/usr/bin/env bash
# Gives a build of Korvel run from this tree (scripts/run-host.sh) the rights
# the installed package has, for this user alone: what the package installs
# for everyone on KDE Plasma and GNOME, put where the user's own desktop
# looks.
#
#   scripts/user-files.sh install PROGRAM     (scripts/run-host.sh, before it starts PROGRAM)
#   scripts/user-files.sh uninstall PROGRAM   (scripts/run-host.sh --uninstall-user-files)
#
# On KDE Plasma and GNOME (XDG_CURRENT_DESKTOP), install writes a desktop
# file naming PROGRAM (its full path, as KWin matches it) with the package's
# X-KDE-Wayland-Interfaces, in $XDG_DATA_HOME/applications (default
# ~/.local/share/applications) as com.brisalt.tolvane.build-<12 hex digits of
# the SHA-256 of PROGRAM's full path>.desktop: KWin then lets PROGRAM use its
# screen casts and fake input without a dialog, and the menu lists it. On
# GNOME it also copies the host's GNOME Shell extension into
# $XDG_DATA_HOME/gnome-shell/extensions, which GNOME Shell loads at the next
# login and Korvel's setup window turns on. Desktop files of build trees
# whose program is gone are removed. What it writes or removes it says once,
# with how to remove it; a run that finds everything in place says nothing.
# Elsewhere it does nothing.
#
# uninstall removes PROGRAM's desktop file, and the extension when no other
# build tree's desktop file is left.
set -euo pipefail

tree=$(cd "$(dirname "$0")/.." && pwd)
action=${1:-}
program=${2:-}
if [ "$action" != install ] && [ "$action" != uninstall ] || [ -z "$program" ]; then
  echo "usage: $0 install|uninstall PROGRAM" >&2
  exit 2
fi

data=${XDG_DATA_HOME:-}
case "$data" in
  /*) ;;
  *) data=$HOME/.local/share ;;
esac
applications=$data/applications
extensions=$data/gnome-shell/extensions
uuid=tolvane@brisalt.com
prefix=com.brisalt.tolvane.build-
remove_hint="Remove them with: scripts/run-host.sh --uninstall-user-files"

# The program's full path (it may be gone when uninstalling).
if [ "$action" = install ]; then
  program=$(realpath -e -- "$program")
else
  program=$(realpath -m -- "$program")
fi
id=$prefix$(printf '%s' "$program" | sha256sum | cut -c1-12)
desktop_file=$applications/$id.desktop

# Where $HOME is written ~, for people to read.
shown() {
  case "$1" in
    "$HOME"/*) printf '%s/%s' '~' "${1#"$HOME"/}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# The program a desktop file of ours names (its Exec, quoted).
named_program() {
  sed -n 's/^Exec="\(.*\)"$/\1/p' "$1" | head -n 1
}

# Build trees' desktop files whose program is gone, each said.
remove_stale() {
  local file program_named
  for file in "$applications/$prefix"*.desktop; do
    [ -e "$file" ] || continue
    program_named=$(named_program "$file")
    if [ -z "$program_named" ] || [ ! -e "$program_named" ]; then
      rm -f -- "$file"
      echo "Korvel: removed $(shown "$file"), which named a build that is gone ($program_named)."
    fi
  done
}

# Whether another build tree's desktop file is left.
others_left() {
  local file
  for file in "$applications/$prefix"*.desktop; do
    [ -e "$file" ] && [ "$file" != "$desktop_file" ] && return 0
  done
  return 1
}

if [ "$action" = uninstall ]; then
  removed=()
  if [ -e "$desktop_file" ]; then
    rm -f -- "$desktop_file"
    removed+=("$(shown "$desktop_file")")
  fi
  remove_stale
  if [ -d "$extensions/$uuid" ] && ! others_left; then
    rm -rf -- "${extensions:?}/$uuid"
    removed+=("$(shown "$extensions/$uuid")")
  fi
  # The extension's record of the program it answers, where it names this
  # build: whatever later lies at that path is not trusted by it.
  record=${XDG_CONFIG_HOME:-$HOME/.config}/Korvel/gnome-shell-host-program
  if [ -f "$record" ] && [ "$(cat -- "$record")" = "$program" ]; then
    rm -f -- "$record"
    removed+=("$(shown "$record")")
  fi
  if [ "${#removed[@]}" -eq 0 ]; then
    echo "Korvel: nothing of this build's was installed for you."
  else
    echo "Korvel: removed what this build installed for you:"
    printf '  %s\n' "${removed[@]}"
  fi
  exit 0
fi

# Which desktop: XDG_CURRENT_DESKTOP is a list ("KDE", "ubuntu:GNOME").
kde=no
gnome=no
IFS=: read -r -a desktops <<< "${XDG_CURRENT_DESKTOP:-}"
for d in "${desktops[@]}"; do
  case "$d" in
    KDE) kde=yes ;;
    GNOME | GNOME-Classic | GNOME-Flashback) gnome=yes ;;
  esac
done
[ "$kde" = yes ] || [ "$gnome" = yes ] || exit 0

# KWin matches the program by the first word of Exec as KDE's shell words
# read it, GNOME by GLib's: a path the two read alike, quoted, is named as it
# is. Neither takes a double quote or a backslash in it alike (KWin takes
# none with a double quote), a % is a field code to both, and a value holds
# no line break.
case "$program" in
  *'"'* | *\\* | *%* | *$'\n'* | *$'\r'* | *$'\t'*)
    echo "Korvel: this build's path ($program) cannot be named in a desktop file; KDE Plasma and GNOME treat it as a program not installed. Build it in a folder whose path has no \", \\, % or line break." >&2
    exit 0
    ;;
esac

# The package's own list of KWin's protocols.
interfaces=$(sed -n 's/^X-KDE-Wayland-Interfaces=//p' "$tree/packaging/com.brisalt.tolvane.desktop")
# TryExec hides the entry once the program is gone; KDE reads it as a path
# in which it expands $ and `, so a path with them goes without it.
try_exec="
TryExec=$program"
case "$program" in
  *'$'* | *'`'*) try_exec="" ;;
esac
where=$(shown "$tree")
entry="[Desktop Entry]
Type=Application
Name=Korvel (build in $where)
GenericName=Remote desktop host
Comment=The build of Korvel in $where, installed for this user by scripts/run-host.sh
Exec=\"$program\"$try_exec
Icon=com.brisalt.tolvane
Terminal=false
Categories=Network;RemoteAccess;
StartupNotify=false
# KWin (KDE Plasma) offers its screen casts and fake input only to a program
# whose desktop file lists them; it finds this one by the program's full path.
X-KDE-Wayland-Interfaces=$interfaces"

written=()
remove_stale
if [ ! -e "$desktop_file" ] || [ "$(cat "$desktop_file")" != "$entry" ]; then
  mkdir -p "$applications"
  printf '%s\n' "$entry" > "$desktop_file.tmp"
  mv -f -- "$desktop_file.tmp" "$desktop_file"
  if [ "$kde" = yes ]; then
    written+=("$(shown "$desktop_file") (KDE Plasma lets this build share the screen and take keyboard and mouse without a dialog; also its menu entry)")
  else
    written+=("$(shown "$desktop_file") (its menu entry)")
  fi
fi
if [ "$gnome" = yes ]; then
  source_extension=$tree/packaging/gnome-shell/$uuid
  if ! diff -r -q "$source_extension" "$extensions/$uuid" > /dev/null 2>&1; then
    mkdir -p "$extensions"
    rm -rf -- "${extensions:?}/$uuid"
    cp -r -- "$source_extension" "$extensions/$uuid"
    written+=("$(shown "$extensions/$uuid") (GNOME Shell's extension: the lock screen and drops onto windows; GNOME Shell loads it at your next login, and Korvel's setup window turns it on)")
  fi
fi
if [ "${#written[@]}" -gt 0 ]; then
  echo "Korvel: installed for you alone what the package installs for everyone, so that this build has the installed program's rights:"
  printf '  %s\n' "${written[@]}"
  echo "$remove_hint"
fi
