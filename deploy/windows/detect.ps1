# Detection rule of the Intune Win32 app and of the Configuration Manager deployment type (script
# detection) for release @PROJECT_VERSION@, which installs firmware @KX28T_FIRMWARE_REVISION@: the update counts as
# installed when this script writes to standard output and exits with 0. It asks this release's
# updater, where install.cmd of the same release puts it ("Program Files\KX28T\@PROJECT_VERSION@", the
# system's own Program Files folder for a 32-bit and a 64-bit PowerShell alike), with /check, which
# changes nothing on the drive. An updater that an earlier release left in its own folder is never
# asked: it would call its own revision up to date.
#   0   the drive has @KX28T_FIRMWARE_REVISION@, or a revision the package does not replace: installed
#   11  no target drive on this machine: nothing to install, reported as installed
#   10  an update applies: not installed
#   12  the drive could not be read now (or another update holds it): not installed, so the
#       install runs and reports its own outcome
# Before this release's first install its updater is not on the machine yet: not installed.
$programFiles = $env:ProgramW6432
if (-not $programFiles) {
    $programFiles = $env:ProgramFiles
}
$updater = Join-Path $programFiles 'KX28T\@PROJECT_VERSION@\kx28t-update.exe'
if (-not (Test-Path -LiteralPath $updater -PathType Leaf)) {
    exit 0
}
$line = & $updater /check
$status = $LASTEXITCODE
if ($status -eq 0 -or $status -eq 11) {
    Write-Output "KX28T firmware: $line"
}
exit 0
