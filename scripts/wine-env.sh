# Sourced by the scripts that run Windows programs. 64-bit Wine only: Debian's wine
# wrapper looks for 32-bit Wine first, which cannot run on this kernel.
QN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINELOADER=/usr/lib/wine/wine64
if [ -x /usr/lib/wine/wineserver64 ]; then
    export WINESERVER=/usr/lib/wine/wineserver64
else
    export WINESERVER=/usr/lib/wine/wineserver
fi
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs, no display.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
QN_WINE_TEMPLATE="${QN_WINE_TEMPLATE:-$QN_ROOT/build/wine-template}"

# Makes the template prefix once (wineboot is slow; copies of it are not).
qn_wine_template() {
    if [ -f "$QN_WINE_TEMPLATE/.qn-ready" ]; then return 0; fi
    local lock="$QN_WINE_TEMPLATE.lock"
    mkdir -p "$(dirname "$QN_WINE_TEMPLATE")"
    exec 9>"$lock"
    flock 9
    if [ ! -f "$QN_WINE_TEMPLATE/.qn-ready" ]; then
        rm -rf "$QN_WINE_TEMPLATE"
        WINEPREFIX="$QN_WINE_TEMPLATE" "$WINELOADER" wineboot --init >/dev/null 2>&1 </dev/null || true
        WINEPREFIX="$QN_WINE_TEMPLATE" "$WINESERVER" -w
        [ -f "$QN_WINE_TEMPLATE/system.reg" ] || { echo "wineboot failed for $QN_WINE_TEMPLATE" >&2; return 1; }
        touch "$QN_WINE_TEMPLATE/.qn-ready"
    fi
    exec 9>&-
}

# Copies the template into a new prefix (never hard links: wineserver rewrites the
# registry files in place) and keeps a wineserver up for it.
qn_wine_new_prefix() {
    local dest="$1"
    qn_wine_template || return 1
    rm -rf "$dest"
    mkdir -p "$(dirname "$dest")"
    cp -a "$QN_WINE_TEMPLATE" "$dest"
    export WINEPREFIX="$dest"
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null
    # Start the prefix's services now, detached from our pipes: a service started by a
    # test would inherit its output pipe and keep the test runner waiting for EOF.
    "$WINELOADER" cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
}

qn_wine_stop() {
    if [ -n "${WINEPREFIX:-}" ]; then
        "$WINESERVER" -k >/dev/null 2>&1 || true
        "$WINESERVER" -w >/dev/null 2>&1 || true
    fi
}
