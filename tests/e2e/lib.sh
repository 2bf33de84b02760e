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
# The analyst's check of an archive: the native build's verifier when there is one (scripts/test-all
# builds it), the Windows one under Wine otherwise. Arguments as quarrion-verify's, password added.
qn_verify() {
    local v="$root/build/linux/quarrion-verify"
    if [ -x "$v" ]; then
        "$v" --password-file "$root/tests/data/test-archive-password" "$@"
    else
        qn_wine "$(dirname "$exe")/quarrion-verify.exe" --password-file "$root/tests/data/test-archive-password" "$@"
    fi
}
