#!/usr/bin/env bash
# Opens the desktop program's main window on a virtual X server, against a service of its own on a
# private session bus (fake backup client, a few sample profiles and runs, a throw-away home
# folder, two encryption keys, one mounted archive), and saves a PNG of each page that is built
# and of a profile's run history, at 1280x800, at 1100x720 (the size of a first start) and at 800x600
# (where the sidebar folds away), in light and in dark style:
# OUTPUT_DIR/<width>x<height>-<style>/<page>.png and run-history.png; the Settings page also
# scrolled to its end (settings-bottom.png, and settings-advanced-bottom.png with advanced mode
# on), settings-updates.png (after "Check for updates now") and update-dialog*.png (install,
# Flatpak and unsupported forms), release-notes.png (the notes after an upgrade from 1.0.2),
# about.png (the About page with its logo) beside about-window.png (the primary menu's About
# window), editor-*.png (the profile editor: new, stored with hooks and retention, scrolled to its hooks
# and to its verification, a failed connection test), editor-token-again.png (a stored profile with its
# token secret after its server was changed: the token row asks for the secret again),
# restore-browse.png (the Restore page in a folder with two files ticked), restore-conflict.png (its
# dialog when they already exist in the target) and restore-no-original-place.png (an older snapshot's
# archive whose original folder is not certain, asked for "Restore to original location"),
# settings-updates-failed.png (the update row once that check has failed); then the pages again in
# German, French and Italian (1280x800, light: OUTPUT_DIR/<code>/; German also at 1100x720 and
# 800x600 in OUTPUT_DIR/de/<size>); where the sidebar folds away, sidebar-shown.png shows it over the
# Profiles page; and the tray icon in each state
# (OUTPUT_DIR/tray/tray-*.png).
# For reviewers without a desktop.
#
# Usage: scripts/screenshot.sh [OUTPUT_DIR]      (default: build/screenshots)
#   CORVANTA_BUILD_DIR   build folder to use (default: build); the screenshot tool is built there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/lib/private-bus.sh
out="$(realpath -m "${1:-build/screenshots}")"
build="${CORVANTA_BUILD_DIR:-build}"

command -v xvfb-run > /dev/null || { echo "xvfb-run is missing: scripts/deps.sh test" >&2; exit 1; }
if ! cmake --build "$build" --target corvanta_gui_screenshots corvanta_tray_shots corvanta-daemon seed_profiles > /dev/null 2>&1; then
  # Not configured yet, or configured without the picture tools: a folder already configured keeps
  # its build type.
  build_type=()
  [ -f "$build/CMakeCache.txt" ] || build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  cmake -S . -B "$build" -G Ninja "${build_type[@]}" -DCORVANTA_BUILD_TESTS=ON -DCORVANTA_BUILD_BENCH=ON \
    -DCORVANTA_BUILD_TOOLS=ON > /dev/null
  cmake --build "$build" --target corvanta_gui_screenshots corvanta_tray_shots corvanta-daemon seed_profiles
fi

# Stand-ins first on PATH (systemctl, notify-send, nmcli): nothing reaches the real tools.
start_throwaway_home
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
# The fake backup client and its modelled server; outside probes point at loopback.
export CORVANTA_PBS_CLIENT="$root/tests/fakes/pbs/proxmox-backup-client" CORVANTA_FAKE_PBS_STATE="$work/pbs"
export CORVANTA_CONNECTIVITY_ADDR=127.0.0.1:9 CORVANTA_CONNECTIVITY_HOST=localhost
export CORVANTA_RELEASES_API_URL=http://127.0.0.1:9/releases
export CORVANTA_DEV_I18N_DIR="$root/$build/dev/i18n"
mkdir -p "$CORVANTA_FAKE_PBS_STATE"
cat > "$CORVANTA_FAKE_PBS_STATE/server.json" << 'JSON'
{"host": "backup-nas", "credentials": [{"auth_id": "alice@pbs!nightly", "secret": "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a"}],
 "datastores": {"store1": {"namespaces": [], "snapshots": []}}}
JSON

# Four profiles with six runs each (some failed) and one mount event, then sixteen more in the
# states the Profiles page tells apart (paused, never run, failed, encrypted, a name with markup).
# Each with the token the server above knows, as a user's working profiles are.
export SEED_PROFILES_TOKEN=1
"$build/bench/seed_profiles" 4 6 1 > /dev/null
running_id="$("$build/bench/seed_profiles" variety)"

# One backup stays running while the pictures are taken: the fake client stalls until "go" exists.
cat > "$CORVANTA_FAKE_PBS_STATE/control.json" << 'JSON'
{"rules": [{"command": "backup", "stderr": ["Uploading chunk 1 of 3"], "until_file": "go"}]}
JSON

# FUSE for the service: a device file of its own and the mount-tool stand-ins (a mounted folder
# holds a mark file), so an archive can be mounted for the overview's "Mounted backups" group.
mkdir -p "$work/bin"
for tool in mountpoint fusermount fusermount3 umount fuser kill; do
  ln -s "$root/tests/fakes/shims/mount-tools" "$work/bin/$tool"
done
export PATH="$work/bin:$PATH" CORVANTA_FAKE_MOUNT_LOG="$work/mount-tools.log" CORVANTA_FUSE_DEVICE="$work/fuse-device"
touch "$CORVANTA_FUSE_DEVICE"

start_daemon "$build/daemon/corvanta-daemon"
gdbus call --session --dest ch.quillfern.corvanta.daemon --object-path /ch/quillfern/corvanta/daemon \
  --method ch.quillfern.corvanta.daemon.RunBackup "$running_id" > /dev/null

# One snapshot of the running profile on the server, and its archive mounted read-only.
backup_id="$(gdbus call --session --dest ch.quillfern.corvanta.daemon --object-path /ch/quillfern/corvanta/daemon \
  --method ch.quillfern.corvanta.daemon.GetProfile "$running_id" | sed -n 's/.*"backup_id":"\([^"]*\)".*/\1/p')"
python3 - "$CORVANTA_FAKE_PBS_STATE/server.json" "$backup_id" << 'PY'
import json, os, sys
path, backup_id = sys.argv[1], sys.argv[2]
server = json.load(open(path))
files = ["Budget 2024.ods", "Cover letter.odt", "Holiday flat booking.pdf", "Insurance policy.pdf",
         "Meeting notes 2024-04-30.md", "Tax return 2023.pdf", "Tenancy agreement (signed).pdf"]
entries = [{"path": "Documents", "type": "d"}, {"path": "Music", "type": "d"}, {"path": "Pictures", "type": "d"},
           {"path": "Documents/Letters", "type": "d"}, {"path": "Documents/Scans", "type": "d"}]
entries += [{"path": "Documents/" + f, "type": "f"} for f in files]
server["datastores"]["store1"]["snapshots"].append(
    {"backup-type": "host", "backup-id": backup_id, "backup-time": 1714557600, "archives": ["home.pxar"],
     "entries": {"home.pxar": entries}})
# A day older, taken while another folder named "home" came first in the profile (removed since):
# that folder had "home.pxar", the home folder the name with its digest (FNV-1a of its path, folded
# to 32 bits), so "home.pxar" of this snapshot has no certain original folder.
key = os.environ["HOME"].strip().rstrip("/") or "/"
digest = 14695981039346656037
for byte in key.encode():
    digest = ((digest ^ byte) * 1099511628211) % (1 << 64)
twin = "home_{:08x}.pxar".format((digest ^ (digest >> 32)) & 0xFFFFFFFF)
server["datastores"]["store1"]["snapshots"].append(
    {"backup-type": "host", "backup-id": backup_id, "backup-time": 1714471200, "archives": ["home.pxar", twin],
     "entries": {"home.pxar": [{"path": "Letters", "type": "d"}, {"path": "Photos 2019", "type": "d"},
                               {"path": "Letters/Landlord 2019.odt", "type": "f"}],
                 twin: entries}})
json.dump(server, open(path, "w"))
PY
# Two of those files already restored once, for the Restore page's conflict dialog.
export CORVANTA_SHOT_RESTORE_PROFILE="$running_id"
mkdir -p "$HOME/Restored/Documents"
touch "$HOME/Restored/Documents/Budget 2024.ods" "$HOME/Restored/Documents/Tax return 2023.pdf"
gdbus call --session --dest ch.quillfern.corvanta.daemon --object-path /ch/quillfern/corvanta/daemon \
  --method ch.quillfern.corvanta.daemon.MountSnapshot \
  "{\"profile_id\":$running_id,\"snapshot\":\"host/$backup_id/2024-05-01T10:00:00Z\",\"archive_name\":\"home.pxar\",\"source_label\":\"$HOME\"}" \
  > /dev/null

# Two encryption keys for the Encryption page, one of them already saved elsewhere.
key_call() {
  gdbus call --session --dest ch.quillfern.corvanta.daemon --object-path /ch/quillfern/corvanta/daemon \
    --method "ch.quillfern.corvanta.daemon.$1" "$2" > /dev/null
}
key_call CreateEncryptionKey '{"name":"Laptop backup key","password":"laptop-secret-1","password_hint":"the usual"}'
key_call CreateEncryptionKey '{"name":"Office NAS","password":"office-secret-1","password_hint":null}'
key_call MarkEncryptionKeyExported 2

mkdir -p "$out"
for size in 1280x800 1100x720 800x600; do
  for style in light dark; do
    GSETTINGS_BACKEND=memory GTK_A11Y=none xvfb-run -a -s "-screen 0 1280x800x24" \
      "$build/tests/corvanta_gui_screenshots" "$out/$size-$style" "${size%x*}" "${size#*x}" "$style"
  done
done

# The pages once more in each translated language: the program reads the language setting when
# it starts, so each run gets its own settings file value (the pages in <out>/<code>/).
settings="$XDG_CONFIG_HOME/corvanta/app-settings.json"
for pair in de:german fr:french it:italian; do
  code="${pair%%:*}"
  python3 - "$settings" "${pair#*:}" << 'PY'
import json, os, sys
path, language = sys.argv[1], sys.argv[2]
data = json.load(open(path)) if os.path.exists(path) else {}
data.setdefault("appearance", {})["language"] = language
os.makedirs(os.path.dirname(path), exist_ok=True)
json.dump(data, open(path, "w"), indent=2)
PY
  GSETTINGS_BACKEND=memory GTK_A11Y=none xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/tests/corvanta_gui_screenshots" "$out/$code" 1280 800 light > /dev/null
  # German's longer texts at the first start's size and where the sidebar folds away.
  if [ "$code" = de ]; then
    for size in 1100x720 800x600; do
      GSETTINGS_BACKEND=memory GTK_A11Y=none xvfb-run -a -s "-screen 0 1280x800x24" \
        "$build/tests/corvanta_gui_screenshots" "$out/de/$size" "${size%x*}" "${size#*x}" light > /dev/null
    done
  fi
done
GSETTINGS_BACKEND=memory GTK_A11Y=none xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tests/corvanta_tray_shots" "$out/tray" > /dev/null
echo "screenshots in $out (the translated ones in $out/de, fr, it; the tray's in $out/tray)"
