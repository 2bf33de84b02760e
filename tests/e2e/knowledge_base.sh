#!/bin/bash
# The knowledge base on a staged Wine machine: every parameter the default collection
# needs (tests/data/default-collection-parameters.txt) is resolved once and logged with its
# values or its failure; the run prints them as a table. Staged here: a profile under
# ProfileList outside C:\Users (only the registry can name it), that user's PowerShell
# transcript policy under HKEY_USERS\<SID>, a firewall log path as an expandable string,
# an event log folder and an OpenSSH configuration in ProgramData. Each staged value
# must reach its parameter, and a file found through it must be in the archive.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir knowledge_base)"
cd "$work"
mkdir out
# Registry changes must not reach the other scenarios: a prefix of its own.
qn_wine_new_prefix "$root/build/wine-kb.$$" || qn_fail "cannot make a Wine prefix"
cleanup() { qn_wine_stop; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT

sid='S-1-5-21-3623811015-3361044348-30300820-1013'
c="$WINEPREFIX/drive_c"
reg() { qn_wine reg add "$@" /f >/dev/null 2>&1 || qn_fail "reg add $*"; }
reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList\'"$sid" /v ProfileImagePath \
    /t REG_EXPAND_SZ /d 'C:\Profiles\qnanalyst'
reg 'HKU\'"$sid"'\Software\Policies\Microsoft\Windows\PowerShell\Transcription' /v OutputDirectory \
    /d 'C:\Transcripts'
reg 'HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\StandardProfile\Logging' \
    /v LogFilePath /t REG_EXPAND_SZ /d '%systemroot%\system32\LogFiles\Firewall\pfirewall.log'

mkdir -p "$c/Profiles/qnanalyst/.ssh" "$c/Transcripts/20261217" "$c/windows/system32/LogFiles/Firewall" \
    "$c/windows/system32/winevt/Logs" "$c/ProgramData/ssh"
printf 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIStaged%s analyst@staged\n' "$$" > "$c/Profiles/qnanalyst/.ssh/authorized_keys"
printf 'Windows PowerShell transcript start %s\n' "$$" > \
    "$c/Transcripts/20261217/PowerShell_transcript.HOST.Ab12Cd34.20261217101500.txt"
printf '#Version: 1.5\n#Software: Microsoft Windows Firewall %s\n' "$$" > "$c/windows/system32/LogFiles/Firewall/pfirewall.log"
printf 'ElfFile\0staged %s' "$$" > "$c/windows/system32/winevt/Logs/Security.evtx"
printf 'Port 22\nPasswordAuthentication no\n# %s\n' "$$" > "$c/ProgramData/ssh/sshd_config"

qn_wine "$exe" -o 'Z:'"$(echo "$work/out" | tr / '\\')" >stdout.txt 2>stderr.txt
rc=$?
[ "$rc" = 0 ] || qn_fail "exit status $rc: $(tail -3 stderr.txt)"
log="$(ls out/*.log | head -1)"
zip="$(ls out/*.zip | head -1)"

# The table: each parameter with the values it resolved to, or its failure.
declare -A value
missing=""
echo "parameter values under Wine:"
while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    line="$(grep -F " $p resolves to [" "$log" | head -1)"
    if [ -n "$line" ]; then
        value[$p]="${line#* $p resolves to }"
        printf '  %-28s %s\n' "$p" "${value[$p]}"
        continue
    fi
    line="$(grep -F -e " $p cannot be resolved: " -e "parameter $p not provided" "$log" | head -1)"
    if [ -n "$line" ]; then
        value[$p]="failed"
        printf '  %-28s failed: %s\n' "$p" "${line#*: }"
        continue
    fi
    printf '  %-28s (nothing logged)\n' "$p"
    missing="$missing $p"
done < "$root/tests/data/default-collection-parameters.txt"
[ -z "$missing" ] || qn_fail "parameters neither resolved nor failed in the log:$missing"
[ "$(grep -c ' resolves to \[' "$log")" -ge 24 ] || qn_fail "fewer resolutions than listed parameters"

has() {  # parameter, a value it must hold
    case " ${value[$1]} " in *"$2"*) ;; *) qn_fail "$1 resolves to ${value[$1]}, without $2" ;; esac
}
has users.sid "$sid"
has users.userprofile 'C:\Profiles\qnanalyst'
has powershell_transcript_dirs 'C:\Transcripts'
has firewall_log_files '%systemroot%\system32\LogFiles\Firewall\pfirewall.log'
has allusersappdata 'C:\ProgramData'
has profilesdirectory 'C:\users'
has windows_event_logs 'winevt/Logs'
for p in systemdrive systemroot users.appdata users.localappdata powershell_user_documents; do
    [ "${value[$p]}" != "[]" ] && [ "${value[$p]}" != failed ] || qn_fail "$p resolves to ${value[$p]}"
done

# The analyst's check passes on the archive, and names what a damaged copy or a wrong
# password spoils.
qn_verify "$zip" > verify.txt; vrc=$?
[ "$vrc" = 0 ] || qn_fail "quarrion-verify: status $vrc: $(tail -5 verify.txt)"
grep -Eq '^[0-9]+ entries, [1-9][0-9]* records checked, 0 problems; complete$' verify.txt ||
    qn_fail "quarrion-verify: $(tail -1 verify.txt)"
cp "$zip" damaged.zip
# The name's first bytes in the file are its local header's; its data begins 49 bytes on
# (the rest of the name, the extra fields), and past the salt and check bytes (18) is ciphertext.
sshd_at="$(grep -abo 'C/ProgramData/ssh/sshd_config' damaged.zip | head -1 | cut -d: -f1)"
[ -n "$sshd_at" ] || qn_fail "no sshd_config entry in the archive"
printf '\x5a' | dd of=damaged.zip bs=1 seek=$(( sshd_at + 49 + 18 + 4 )) conv=notrunc status=none
qn_verify damaged.zip > damaged.txt; vrc=$?
[ "$vrc" = 1 ] && grep -q 'ssh/sshd_config: zip: authentication failed' damaged.txt ||
    qn_fail "a damaged copy: status $vrc: $(cat damaged.txt)"
printf 'not the password' > wrong-password
qn_verify --password-file wrong-password "$zip" > wrong.txt; vrc=$?
[ "$vrc" = 1 ] && grep -q 'wrong password: no entry of the [0-9]* opens with it' wrong.txt ||
    qn_fail "a wrong password: status $vrc: $(cat wrong.txt)"
qn_verify --no-such-option "$zip" >/dev/null 2>&1; vrc=$?
[ "$vrc" = 2 ] || qn_fail "a usage error: status $vrc"

# The files found through the staged values are collected, byte for byte.
pw="$(cat "$root/tests/data/test-archive-password")"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract $zip"
check_file() {  # staged file under drive_c, definition whose record names it
    local rel="$1" def="$2" got want
    got="$(find ex/files -ipath "*/C/$rel" -type f | head -1)"
    [ -n "$got" ] || qn_fail "C:/$rel is not in the archive"
    cmp -s "$got" "$c/$rel" || qn_fail "C:/$rel differs in the archive"
    want="$(sha256sum "$c/$rel" | cut -d' ' -f1)"
    grep -l "\"SHA-256\":\"$want\"" ex/artifacts/"$def"/file--*.json >/dev/null 2>&1 ||
        qn_fail "no $def record with the SHA-256 of C:/$rel"
}
check_file Profiles/qnanalyst/.ssh/authorized_keys WindowsOpenSSHServerFiles
check_file Transcripts/20261217/PowerShell_transcript.HOST.Ab12Cd34.20261217101500.txt WindowsPowerShellTranscriptFiles
check_file windows/system32/LogFiles/Firewall/pfirewall.log WindowsFirewallLogFiles
check_file windows/system32/winevt/Logs/Security.evtx WindowsXMLEventLogSecurityFile
check_file ProgramData/ssh/sshd_config WindowsOpenSSHServerFiles
# The providers' own records are stored under their names: the staged profile's key.
grep -l "ProfileList\\\\\\\\$sid\"" ex/artifacts/WindowsRegistryProfileSIDs/*.json >/dev/null 2>&1 ||
    qn_fail "no WindowsRegistryProfileSIDs record for the staged profile"
echo "ok"
