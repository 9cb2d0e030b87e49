#!/usr/bin/env bash
# Two settings changes at once ("5 MB/s" or "Offline mode", then "Dark") in the launcher's real window
# on a private virtual display and D-Bus session, against the local store: with every fsync of the data
# folder taking MS milliseconds (3000 unless given; the disk-faults hook preloaded) and, in the same run,
# with none slowed. The click's answer, the longest cheap command and the longest the window thread was
# held while the saves ran, and whether both changes stand, live and after a restart. See
# settings_wait.py. BEFORE names another launcher binary measured beside this one.
# Usage: [BEFORE=path] bench/settings_wait.sh [--fsync-ms MS] [--runs N]
set -euo pipefail
bench_targets="tarvel-launcher tarvel-local-store tarvel-disk-faults"
source "$(dirname "$0")/lib.sh"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/settings_wait.py \
  "${launchers[@]}" --store "$bench_build/testing/tarvel-local-store" \
  --runner desktop/app/config/tests/e2e.py --disk-faults "$bench_build/testing/libtarvel-disk-faults.so" "$@"
