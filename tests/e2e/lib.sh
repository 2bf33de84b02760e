# Shared by the end-to-end scenarios: runs Windows programs in the test run's prefix.
source "$root/scripts/wine-env.sh"
if [ -z "${WINEPREFIX:-}" ]; then
    # Outside scripts/test-all: use the development prefix of scripts/wine-exec.
    export WINEPREFIX="$root/build/wine-dev"
fi
qn_fail() { echo "FAIL: $*" >&2; exit 1; }
qn_wine() { "$root/scripts/wine-exec" "$@" </dev/null; }
qn_e2e_workdir() {
    local d="$root/build/e2e/$1.$$"
    rm -rf "$d"; mkdir -p "$d"; echo "$d"
}
