# Detection rule of the Intune Win32 app and of the Configuration Manager deployment type (script
# detection): the update counts as installed when this script writes to standard output and exits
# with 0. It asks the updater (/check), which changes nothing on the drive.
#   0   the drive has QM04, or a revision the package does not replace: installed
#   11  no target drive on this machine: nothing to install, reported as installed
#   10  an update applies: not installed
#   12  the drive could not be read now (or another update holds it): not installed, so the
#       install runs and reports its own outcome
# Before the first install the updater is not on the machine yet: not installed.
$updater = Join-Path $env:ProgramData 'KX28T\kx28t-update.exe'
if (-not (Test-Path $updater)) {
    exit 0
}
$line = & $updater /check
$status = $LASTEXITCODE
if ($status -eq 0 -or $status -eq 11) {
    Write-Output "KX28T firmware: $line"
}
exit 0
