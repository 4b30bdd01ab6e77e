#!/usr/bin/env bash
# Installs a built package into a scratch root with dpkg (no container),
# starts the installed host, purges the package, and fails when anything
# the package or the app made is left behind.
# The package's tree is the Linux one: the programs side by side in
# /usr/lib/korvel, nothing of another system's application layout; and it
# replaces a tree of that older layout cleanly: an earlier package is
# installed first (made here from the older layout, with a login-screen copy
# and service the app made then) and upgraded.
# It also checks the installed program folder as the package's watchdog
# does (signed manifest, root-owned files, dpkg --verify in the scratch root),
# with ManifestCheck of the same build, and that a changed, added or missing
# file is caught.
#   scripts/package-check.sh build/<preset>/package/out/korvel_<version>_amd64.deb [ManifestCheck]
set -euo pipefail
deb=$(realpath "$1")
check=${2:-$(dirname "$deb")/../../bin/ManifestCheck}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The folders every system has; anything else left empty was ours.
base="etc etc/xdg etc/systemd etc/systemd/system opt usr usr/bin usr/lib usr/share usr/share/doc var var/lib var/log"
for d in $base; do mkdir -p "$root/$d"; done
# GDM's login-screen settings as a system with GDM has them: Debian's
# database compiled from its keyfiles, and the system database "gdm" of
# Fedora's form with a site's keyfile. Installing, removing and purging the
# package in a root elsewhere run no program of this system, so they are
# left exactly as they were (the package's keyfiles come and go beside them).
base="$base etc/dconf etc/dconf/db usr/share/gdm usr/share/gdm/dconf var/lib/gdm3"
mkdir -p "$root/etc/dconf/db/gdm.d" "$root/usr/share/gdm/dconf" "$root/var/lib/gdm3"
printf '[org/gnome/desktop/session]\nsession-name='"'"'gnome-login'"'"'\n' >"$root/usr/share/gdm/dconf/00-upstream-settings"
printf 'GVariant, as GDM compiled it\n' >"$root/var/lib/gdm3/greeter-dconf-defaults"
printf '[org/gnome/login-screen]\nbanner-message-enable=true\n' >"$root/etc/dconf/db/gdm.d/00-site"
printf 'GVariant, as dconf update compiled it\n' >"$root/etc/dconf/db/gdm"
gdm_databases() { (cd "$root" && sha256sum var/lib/gdm3/greeter-dconf-defaults etc/dconf/db/gdm); }
gdm_before=$(gdm_databases)
dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root)
fail() { echo "package-check: $*" >&2; exit 1; }

log=$root.log
earlier=$root.earlier
trap 'rm -rf "$root" "$log" "$earlier"' EXIT

# Another system's application layout has no place in the package.
foreign='\.app(/|$)|(^|/)(Contents|MacOS|_CodeSignature)(/|$)|Info\.plist'
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
if grep -Eq "$foreign" <<<"$listing"; then fail "the package holds: $(grep -E "$foreign" <<<"$listing" | tr '\n' ' ')"; fi
folder=$(sed -n 's|^\./usr/lib/korvel/\([^/][^/]*\)$|\1|p' <<<"$listing" | sort | tr '\n' ' ')
for f in SHA256SUMS SHA256SUMS.sig THIRD_PARTY.md Tolvane TolvaneAdmin TolvaneWatchdog app-release; do
    case " $folder " in *" $f "*) ;; *) fail "/usr/lib/korvel lacks $f (it holds: $folder)" ;; esac
done
for f in $folder; do
    case " SHA256SUMS SHA256SUMS.sig THIRD_PARTY.md Tolvane TolvaneAdmin TolvaneWatchdog app-release roamwise-agent " in
        *" $f "*) ;;
        *) fail "/usr/lib/korvel holds $f, which the program folder does not" ;;
    esac
done

# An earlier package of the older layout, as it was installed, with the
# login-screen copy and service the app made as the administrator then.
mkdir -p "$earlier/DEBIAN" "$earlier/usr/bin" "$earlier/etc/xdg/autostart" \
         "$earlier/usr/lib/korvel/Korvel.app/Contents/MacOS" "$earlier/usr/lib/korvel/Korvel.app/Contents/_CodeSignature"
printf '#!/bin/sh\necho earlier\n' >"$earlier/usr/lib/korvel/Korvel.app/Contents/MacOS/Tolvane"
cp "$earlier/usr/lib/korvel/Korvel.app/Contents/MacOS/Tolvane" "$earlier/usr/lib/korvel/Korvel.app/Contents/MacOS/TolvaneWatchdog"
chmod 755 "$earlier"/usr/lib/korvel/Korvel.app/Contents/MacOS/*
echo '<plist/>' >"$earlier/usr/lib/korvel/Korvel.app/Contents/Info.plist"
echo 'manifest' >"$earlier/usr/lib/korvel/Korvel.app/Contents/_CodeSignature/Manifest"
ln -s ../lib/korvel/Korvel.app/Contents/MacOS/Tolvane "$earlier/usr/bin/korvel"
printf '[Desktop Entry]\nType=Application\nName=Korvel watchdog\nExec=%s\nHidden=true\n' \
    /usr/lib/korvel/Korvel.app/Contents/MacOS/TolvaneWatchdog \
    >"$earlier/etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop"
echo /etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop >"$earlier/DEBIAN/conffiles"
printf 'Package: korvel\nVersion: 0~earlier\nArchitecture: amd64\nMaintainer: Brisalt <support@brisalt.com>\nDescription: an earlier Korvel\n' \
    >"$earlier/DEBIAN/control"
dpkg-deb --root-owner-group -b "$earlier" "$earlier.deb" >/dev/null
trap 'rm -rf "$root" "$log" "$earlier" "$earlier.deb"' EXIT
"${dpkg[@]}" -i "$earlier.deb" >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg could not install the earlier package"; }
mkdir -p "$root/opt/korvel/Korvel.app/Contents/MacOS" "$root/opt/korvel/Korvel.app/Contents/Resources"
printf '#!/bin/sh\necho earlier\n' >"$root/opt/korvel/Korvel.app/Contents/MacOS/Tolvane"
chmod 755 "$root/opt/korvel/Korvel.app/Contents/MacOS/Tolvane"
echo notices >"$root/opt/korvel/Korvel.app/Contents/Resources/THIRD_PARTY.md"
echo '<plist/>' >"$root/opt/korvel/Korvel.app/Contents/Info.plist"
printf '[Unit]\nDescription=Korvel at the login screen\n\n[Service]\nExecStart="%s" --login-window\n' \
    /opt/korvel/Korvel.app/Contents/MacOS/Tolvane >"$root/etc/systemd/system/com.brisalt.tolvane.loginwindow.service"

# The upgrade replaces the earlier tree and moves the login-screen copy.
"${dpkg[@]}" -i "$deb" >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg could not install it over the earlier package"; }
grep -q "the login screen's service runs /usr/lib/korvel/Tolvane now" "$log" || { cat "$log" >&2; fail "the upgrade did not say it moved the login screen's service"; }
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -name '*.app' -o -name Contents -o -name MacOS -o -name Info.plist -o -name _CodeSignature \) -print)
[ -z "$left" ] || fail "the upgrade left the earlier layout: $left"
[ -e "$root/opt/korvel" ] && fail "the upgrade left the login screen's copy in /opt/korvel"
grep -qx 'ExecStart="/usr/lib/korvel/Tolvane" --login-window' "$root/etc/systemd/system/com.brisalt.tolvane.loginwindow.service" ||
    fail "the login screen's service does not start the package's program"
grep -qx 'Exec=/usr/lib/korvel/TolvaneWatchdog' "$root/etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop" ||
    fail "the upgrade kept the earlier autostart entry"
# A service whose start was changed by hand keeps the folder it runs.
mkdir -p "$root/opt/korvel/custom"
printf '[Service]\nExecStart=/opt/korvel/custom/Tolvane --login-window --verbose\n' \
    >"$root/etc/systemd/system/com.brisalt.tolvane.loginwindow.service"
DPKG_ROOT="$root" sh "$root/var/lib/dpkg/info/korvel.postinst" configure >"$log" 2>&1 ||
    { cat "$log" >&2; fail "the package's configure step failed beside a hand-changed service"; }
[ -d "$root/opt/korvel/custom" ] || fail "the upgrade removed the folder a hand-changed service still runs"
grep -q "still names /opt/korvel" "$log" || { cat "$log" >&2; fail "the upgrade did not say it kept /opt/korvel"; }
rm -rf "$root/opt/korvel" "$root/etc/systemd/system/com.brisalt.tolvane.loginwindow.service"

# The GNOME Shell extension, and its keyfile where each GDM compiles its
# login screen's settings from; GDM's databases are as they were.
for f in usr/share/gnome-shell/extensions/tolvane@brisalt.com/metadata.json usr/share/gdm/dconf/50-korvel-gnome-shell \
         etc/dconf/db/gdm.d/50-korvel-gnome-shell; do
    [ -f "$root/$f" ] || fail "the package did not install /$f"
done
[ "$(gdm_databases)" = "$gdm_before" ] || fail "installing the package changed GDM's databases in a root elsewhere"
for f in usr/bin/korvel usr/lib/korvel/Tolvane usr/lib/korvel/TolvaneWatchdog usr/lib/korvel/TolvaneAdmin \
         usr/lib/korvel/app-release usr/share/polkit-1/actions/com.brisalt.tolvane.policy \
         usr/lib/korvel/THIRD_PARTY.md usr/lib/korvel/SHA256SUMS usr/lib/korvel/SHA256SUMS.sig \
         usr/share/applications/com.brisalt.tolvane.desktop usr/share/metainfo/com.brisalt.tolvane.metainfo.xml \
         usr/share/icons/hicolor/48x48/apps/com.brisalt.tolvane.png etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop \
         usr/share/doc/korvel/copyright usr/share/doc/korvel/changelog.gz usr/share/man/man1/korvel.1.gz \
         usr/lib/systemd/system/com.brisalt.tolvane.disarm-restart.service \
         usr/lib/systemd/system/multi-user.target.wants/com.brisalt.tolvane.disarm-restart.service; do
    [ -e "$root/$f" ] || fail "the package did not install /$f"
done
[ "$(readlink "$root/usr/bin/korvel")" = ../lib/korvel/Tolvane ] || fail "/usr/bin/korvel does not lead to the app"
# The manifest is sha256sum's own: it checks the folder by itself too.
(cd "$root/usr/lib/korvel" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails in the folder"

# The installed program answers its command line without starting.
"$root/usr/bin/korvel" --version | grep -q '^korvel [0-9]' || fail "korvel --version did not answer"
"$root/usr/bin/korvel" --help | grep -q -- '--headless' || fail "korvel --help did not list its options"
"$root/usr/bin/korvel" --no-such-option 2>/dev/null && fail "korvel took an unknown option"
[ $? -eq 2 ] || fail "korvel refused an unknown option with another status than 2"

# The installed folder checks out against its signed manifest, and a change
# of any kind does not.
app=$root/usr/lib/korvel
[ -x "$check" ] || fail "no ManifestCheck at $check (scripts/package.sh builds it)"
reserve=$(dirname "$check")/ReservedPorts
[ -x "$reserve" ] || fail "no ReservedPorts at $reserve (scripts/package.sh builds it)"
if [ "$(id -u)" = 0 ]; then
    "$check" "$app" >&2 || fail "the installed program folder does not check out"
    notices=$app/THIRD_PARTY.md
    cp -p "$notices" "$root/.keep"
    expect() {  # <errno> <what>: the check fails with that status
        out=$("$check" "$app" 2>&1) && fail "$2 went unnoticed"
        case "$out" in *"($1:"*) ;; *) fail "$2 gave: $out" ;; esac
    }
    echo >>"$notices"
    expect 84 "a changed file"
    mv "$notices" "$root/.changed"
    expect 2 "a missing file"
    cp -p "$root/.keep" "$notices"
    touch "$app/extra"
    expect 17 "an added file"
    rm -f "$app/extra" "$root/.changed"
    chown 65534 "$notices"
    expect 1 "a file of another owner"
    chown 0 "$notices"
    rm -f "$root/usr/share/doc/korvel/copyright"
    expect 117 "a file that dpkg --verify misses"
    "${dpkg[@]}" -i "$deb" >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg could not reinstall it"; }
    "$check" "$app" >&2 || fail "the reinstalled program folder does not check out"
    rm -f "$root/.keep"
else
    echo "package-check: not root, so the files are not root's: the manifest check is skipped" >&2
fi

# Started from the scratch root, the headless host comes up on free ports
# (reserved as the tests reserve theirs, so that no test running meanwhile
# takes them) and stops cleanly on SIGTERM.
home=$(mktemp -d)
mkdir -m 700 "$home/run"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
    XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" VDHOST_LOGS_DIR="$home/logs" \
    "$reserve" timeout -s TERM 5 "$root/usr/bin/korvel" --headless \
    </dev/null >"$home/out.log" 2>&1 && status=0 || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
    cat "$home/out.log" >&2
    fail "the installed host ended with status $status"
fi
grep -q . "$home/out.log" || fail "the installed host said nothing"
rm -rf "$home"

# The login screen, turned on by the installed helper as pkexec would run it
# (as root, the person's state folder in a scratch home, stand-ins for the
# running system's programs): it checks its own folder against the package's
# signed manifest, so the service runs the package's program, with root's
# copies of the host's identity and paired list. Removing the package takes
# them away again.
person=$(mktemp -d)
tools=$(mktemp -d)
trap 'rm -rf "$root" "$log" "$person" "$tools"' EXIT
mkdir -p "$person/.local/share/Korvel"
for f in cert.pem key.pem identity.p12 uniqueid; do echo "$f" >"$person/.local/share/Korvel/$f"; done
echo '[]' >"$person/.local/share/Korvel/paired.json"
calls=$tools/calls
for t in systemctl ufw firewall-cmd; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$t" "$calls" >"$tools/$t"
    chmod 755 "$tools/$t"
done
if [ "$(id -u)" = 0 ]; then
    "$root/usr/lib/korvel/TolvaneAdmin" --root "$root" --home "$person" --tools "$tools" login-screen-on ||
        fail "the installed helper did not turn the login screen on"
    grep -qx "ExecStart=\"$root/usr/lib/korvel/Tolvane\" --login-window" \
        "$root/etc/systemd/system/com.brisalt.tolvane.loginwindow.service" ||
        fail "the login screen's service does not run the package's program"
    [ "$(stat -c %u:%a "$root/var/lib/korvel/state/key.pem")" = 0:600 ] || fail "root's copy of the key is not root's alone"
else
    mkdir -p "$root/var/lib/korvel/state" "$root/etc/systemd/system/graphical.target.wants"
    echo key >"$root/var/lib/korvel/state/key.pem"
    touch "$root/etc/systemd/system/com.brisalt.tolvane.loginwindow.service"
    ln -s ../com.brisalt.tolvane.loginwindow.service \
        "$root/etc/systemd/system/graphical.target.wants/com.brisalt.tolvane.loginwindow.service"
fi
base="$base etc/systemd/system/graphical.target.wants"
mkdir -p "$root/opt/korvel/lib" "$root/var/log/korvel"
touch "$root/var/log/korvel/host.log"

# And so does every change the app's administrator actions make to the
# system, planted as they leave it: the uinput udev rule and module-load file,
# the wake-on-LAN rule, the nftables rule file and its include in the
# system's nftables.conf, the ufw rules and firewalld ports (recorded in the
# undo folder; stand-ins for ufw and firewall-cmd note what removing asks of
# them), and GDM's WaylandEnable changed from what it was.
base="$base etc/udev etc/udev/rules.d etc/modules-load.d etc/gdm3"
mkdir -p "$root/etc/udev/rules.d" "$root/etc/modules-load.d" "$root/etc/korvel" "$root/etc/gdm3" \
         "$root/var/lib/korvel/undo"
echo 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' \
    >"$root/etc/udev/rules.d/70-korvel-uinput.rules"
echo uinput >"$root/etc/modules-load.d/korvel-uinput.conf"
echo 'ACTION=="add", SUBSYSTEM=="net", KERNEL=="eth0", RUN+="/usr/sbin/ethtool -s eth0 wol g"' \
    >"$root/etc/udev/rules.d/81-korvel-wake-on-lan.rules"
nftables='#!/usr/sbin/nft -f
flush ruleset'
printf '%s\n\n%s\n' "$nftables" 'include "/etc/korvel/nftables.nft"' >"$root/etc/nftables.conf"
echo 'insert rule inet filter input tcp dport { 47984 } accept' >"$root/etc/korvel/nftables.nft"
printf 'proto tcp to any port 47984,47989\nproto udp to any port 47998,47999\n' >"$root/var/lib/korvel/undo/ufw"
printf '47984/tcp\n47998/udp\n' >"$root/var/lib/korvel/undo/firewalld"
gdm='[daemon]
AutomaticLoginEnable=true
WaylandEnable=true'
printf '%s\n' "$gdm" >"$root/var/lib/korvel/undo/gdm-daemon.conf"
printf '[daemon]\nWaylandEnable=false\nAutomaticLoginEnable=true\n' >"$root/etc/gdm3/daemon.conf"
cp "$root/etc/gdm3/daemon.conf" "$root/var/lib/korvel/undo/gdm-daemon.conf.after"
rm -f "$calls"

# Removing it takes away what lets the host reach into the system and
# undoes what the app changed there: the service, root's copy of the key, the
# udev rules and the module-load file, the polkit policy, the firewall's
# openings (the stand-ins note what removing asks of ufw and firewalld) and
# GDM's setting. What stays is what purging removes.
KORVEL_ROOT_FIREWALL_TOOLS=$tools "${dpkg[@]}" --remove korvel >"$log" 2>&1 ||
    { cat "$log" >&2; fail "dpkg could not remove it"; }
for f in etc/systemd/system/com.brisalt.tolvane.loginwindow.service var/lib/korvel/state \
         etc/udev/rules.d/70-korvel-uinput.rules etc/modules-load.d/korvel-uinput.conf \
         etc/udev/rules.d/81-korvel-wake-on-lan.rules usr/share/polkit-1/actions/com.brisalt.tolvane.policy \
         usr/lib/korvel opt/korvel etc/korvel/nftables.nft; do
    { [ -e "$root/$f" ] || [ -L "$root/$f" ]; } && fail "removing the package left /$f"
done
for call in "ufw delete allow proto tcp to any port 47984,47989" "ufw delete allow proto udp to any port 47998,47999" \
            "firewall-cmd --permanent --remove-port=47984/tcp" "firewall-cmd --permanent --remove-port=47998/udp" \
            "firewall-cmd --remove-port=47984/tcp" "firewall-cmd --remove-port=47998/udp"; do
    [ "$(grep -cxF "$call" "$calls" 2>/dev/null)" = 1 ] ||
        fail "removing did not close what the app opened, once: \"$call\" $(grep -cxF "$call" "$calls" 2>/dev/null) times"
done
# The system's own files are as they were before the app changed them.
grep -qF korvel "$root/etc/nftables.conf" && fail "nftables.conf still includes the app's rules after removing"
[ "$(grep -v '^$' "$root/etc/nftables.conf")" = "$nftables" ] || fail "removing changed nftables.conf beyond the include"
[ "$(cat "$root/etc/gdm3/daemon.conf")" = "$gdm" ] ||
    fail "GDM's daemon.conf is not as it was after removing: $(cat "$root/etc/gdm3/daemon.conf")"
left=$(cd "$root" && find . -mindepth 1 \( -path ./var/lib/dpkg -prune \) -o \( -type f -o -type l \) -printf '%P\n' | sort)
kept="etc/dconf/db/gdm
etc/dconf/db/gdm.d/00-site
etc/dconf/db/gdm.d/50-korvel-gnome-shell
etc/gdm3/daemon.conf
etc/nftables.conf
etc/xdg/autostart/com.brisalt.tolvane.watchdog.desktop
usr/share/gdm/dconf/00-upstream-settings
var/lib/gdm3/greeter-dconf-defaults
var/lib/korvel/undo/firewalld
var/lib/korvel/undo/gdm-daemon.conf
var/lib/korvel/undo/gdm-daemon.conf.after
var/lib/korvel/undo/ufw
var/log/korvel/host.log"
[ "$left" = "$kept" ] || fail "after removing, left: $(echo "$left" | tr '\n' ' ') (expected only what purging removes)"
[ "$(gdm_databases)" = "$gdm_before" ] || fail "removing the package changed GDM's databases in a root elsewhere"

# Purging removes the logs and the records, and asks nothing more of the
# firewall.
rm -f "$calls"
KORVEL_ROOT_FIREWALL_TOOLS=$tools "${dpkg[@]}" --purge korvel >"$log" 2>&1 ||
    { cat "$log" >&2; fail "dpkg could not purge it"; }
[ -e "$calls" ] && fail "purging asked the firewall again: $(tr '\n' ';' <"$calls")"
for f in var/log/korvel var/lib/korvel; do
    [ -e "$root/$f" ] && fail "purging left /$f"
done
[ "$(grep -v '^$' "$root/etc/nftables.conf")" = "$nftables" ] || fail "purging changed nftables.conf"
[ "$(cat "$root/etc/gdm3/daemon.conf")" = "$gdm" ] || fail "purging changed GDM's daemon.conf"
[ "$(gdm_databases)" = "$gdm_before" ] || fail "purging the package changed GDM's databases in a root elsewhere"
[ -e "$root/etc/dconf/db/gdm.d/50-korvel-gnome-shell" ] && fail "purging left the keyfile in /etc/dconf/db/gdm.d"
[ -f "$root/etc/dconf/db/gdm.d/00-site" ] || fail "purging took the site's own keyfile for GDM"
rm -f "$root/etc/nftables.conf" "$root/etc/gdm3/daemon.conf" "$root/etc/dconf/db/gdm" "$root/etc/dconf/db/gdm.d/00-site" \
      "$root/usr/share/gdm/dconf/00-upstream-settings" "$root/var/lib/gdm3/greeter-dconf-defaults"
rmdir "$root/etc/dconf/db/gdm.d"
left=$(cd "$root" && find . -mindepth 1 \( -path ./var/lib/dpkg -prune \) -o \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "left behind after purging: $left"
left=$(cd "$root" && find . -mindepth 1 -type d -empty -not -path './var/lib/dpkg*' -printf '%P\n' |
       while read -r d; do case " $base " in *" $d "*) ;; *) echo "/$d" ;; esac; done)
[ -z "$left" ] || fail "folders left behind after purging: $left"
echo "package-check: $(basename "$deb") installs, starts and purges cleanly"
