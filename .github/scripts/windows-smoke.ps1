# A session with the Windows sidecar on the runner's real services: hello,
# app.window of a window this script opens (Notepad), the bytes on the wire
# (no CR, exit status 0 at the end of input), and, where the runner has an
# audio input, a watch while this script records from it; where it has
# none, a line in the log says so.
param([Parameter(Mandatory = $true)][string]$Sidecar)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest

function Start-Sidecar {
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Sidecar
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.CreateNoWindow = $true
    return [System.Diagnostics.Process]::Start($info)
}

function Send-Line($process, [string]$line) {
    $process.StandardInput.Write($line + "`n")
    $process.StandardInput.Flush()
}

function Receive-Line($process, [int]$milliseconds = 15000) {
    $task = $process.StandardOutput.ReadLineAsync()
    if (-not $task.Wait($milliseconds)) { throw "no line from the sidecar within $milliseconds ms" }
    if ($null -eq $task.Result) { throw "the sidecar's output ended" }
    return $task.Result
}

function Stop-Sidecar($process) {
    $process.StandardInput.Close()
    $rest = $process.StandardOutput.ReadToEndAsync()
    if (-not $process.WaitForExit(15000)) { $process.Kill(); throw "the sidecar did not end with its input" }
    if ($process.ExitCode -ne 0) { throw "the sidecar exited with status $($process.ExitCode)" }
    return $rest.Result
}

# hello and app.window, the whole output read as bytes at the end.
$notepad = Start-Process notepad.exe -PassThru
try {
    $deadline = (Get-Date).AddSeconds(30)
    while ($notepad.MainWindowHandle -eq 0) {
        if ((Get-Date) -gt $deadline) { throw "Notepad showed no window" }
        Start-Sleep -Milliseconds 200
        $notepad.Refresh()
    }
    $sidecar = Start-Sidecar
    Send-Line $sidecar '{"id":1,"method":"hello"}'
    Send-Line $sidecar ('{"id":2,"method":"app.window","params":{"pid":' + $notepad.Id + '}}')
    $output = Stop-Sidecar $sidecar
} finally {
    Stop-Process -Id $notepad.Id -ErrorAction SilentlyContinue
}
Write-Host $output
if ($output.Contains("`r")) { throw "the sidecar wrote a CR" }
$lines = $output.TrimEnd("`n").Split("`n")
if ($lines.Count -ne 2) { throw "expected 2 lines, got $($lines.Count)" }
$hello = '{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"windows","protocol":1}}'
if ($lines[0] -ne $hello) { throw "hello answered $($lines[0])" }
$window = ($lines[1] | ConvertFrom-Json).result.window
if ($null -eq $window -or $window.width -lt 100 -or $window.height -lt 100) {
    throw "app.window of Notepad answered $($lines[1])"
}
Write-Host "Notepad's window: $($window.width) x $($window.height) at $($window.x), $($window.y)"

# A watch while this process records from the default input.
Add-Type -Namespace SidecarSmoke -Name Winmm -MemberDefinition @'
[DllImport("winmm.dll")] public static extern uint waveInGetNumDevs();
[DllImport("winmm.dll", CharSet = CharSet.Unicode)]
public static extern int mciSendStringW(string command, System.Text.StringBuilder result, int size, System.IntPtr callback);
'@
if ([SidecarSmoke.Winmm]::waveInGetNumDevs() -eq 0) {
    Write-Host "this runner has no audio input: the watch while recording was not run"
    exit 0
}

function Wait-ForEvent($process, [scriptblock]$wanted) {
    $deadline = (Get-Date).AddSeconds(20)
    while ((Get-Date) -lt $deadline) {
        $line = Receive-Line $process 20000
        Write-Host $line
        $message = $line | ConvertFrom-Json
        if ($message.PSObject.Properties.Name -contains 'event' -and (& $wanted $message)) { return }
    }
    throw "no such event within 20 s"
}

$sidecar = Start-Sidecar
Send-Line $sidecar '{"id":3,"method":"activity.watch"}'
Wait-ForEvent $sidecar { param($message) $true }
foreach ($command in 'open new type waveaudio alias sidecarsmoke', 'record sidecarsmoke') {
    $status = [SidecarSmoke.Winmm]::mciSendStringW($command, $null, 0, [System.IntPtr]::Zero)
    if ($status -ne 0) { throw "mci '$command' failed with $status" }
}
try {
    Wait-ForEvent $sidecar { param($message) @($message.apps | Where-Object { $_.pid -eq $PID }).Count -eq 1 }
} finally {
    [void][SidecarSmoke.Winmm]::mciSendStringW('close sidecarsmoke', $null, 0, [System.IntPtr]::Zero)
}
Wait-ForEvent $sidecar { param($message) @($message.apps | Where-Object { $_.pid -eq $PID }).Count -eq 0 }
Send-Line $sidecar '{"id":4,"method":"activity.unwatch"}'
[void](Stop-Sidecar $sidecar)
Write-Host "a watch saw this process record and stop"
