#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. CI runs this.
#   scripts/test.sh           one clang build with AddressSanitizer + UBSan
#                             (the "ci" preset): every test once (the first
#                             result counts), the seed corpus
#                             of every fuzz target, then the fuzz targets
#                             themselves for TOLVANE_FUZZ_SECONDS in all
#                             (default 60; 0 skips them), and the Debian
#                             package made from that build, checked by
#                             lintian and scripts/package-check.sh, and the
#                             optimised build's quick tests (below), and
#                             every source compiled on its own
#                             (scripts/check-includes.sh). Without
#                             clang: the "asan" preset (gcc), no fuzzing, no
#                             package and no optimised build.
#   scripts/test.sh <preset>  the tests of another preset: default, asan
#   scripts/test.sh tsan      clang with ThreadSanitizer: builds the test
#                             programs that hold the threaded tests and runs
#                             those (TSAN_TESTS below); run it with the ci
#                             preset before you stop
# What differs between the presets goes unseen in one preset alone: gcc
# against clang, optimised against instrumented, and each test case in a
# process of its own (the default preset's CTest) against a few processes per
# program that run many cases one after another. So the ci run also builds
# the optimised ("default") preset's test programs that start no server and
# runs their cases, each on its own: about as much compiling again as the
# sanitizer build (with ccache kept between runs, mostly hits) and a few
# minutes of tests on two cores, inside CI's time. The programs that
# start servers (X, compositors, PipeWire) and the benchmarks run in the
# sanitizer build only.
QUICK_TESTS="tolvane_common_tests tolvane_platform_tests tolvane_platform_sim_tests WatchdogCore_tests TolvaneAppCore_tests ReceiverCore_tests VXLProtocol_tests PipeSource_tests CReedSolomon_tests ColorConvert_tests"
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
scripts/install-deps.sh
if [ "$preset" = "ci" ] && ! command -v clang++ >/dev/null; then
  preset=asan
fi
status=0
if [ "$preset" = "tsan" ]; then
  # The threaded tests: task runners, queues, timers, the pool and the main
  # loop; and of the host, everything that runs threads of its own or posts
  # across them: the streaming host and its session (RTSP, control stream,
  # UDP, input), the HTTP, GameStream and file servers, the clipboard sync,
  # the senders and capture pipelines, the microphone and remote-access
  # controllers, the engine end to end, and the main-loop users (prompts,
  # screen lock, alerts); the remote-access sign-in end to end with the real
  # agent and its tunnel; the Linux backends that run threads (X11, PulseAudio, notices, logind, the
  # terminal prompt, KWin's connection, the D-Bus stand-ins, sway and Mutter with PipeWire)
  # against real servers. About four minutes on two cores.
  TSAN_TARGETS="tolvane_common_tests HostCore_tests RoamwiseHostTests_tests roamwise-agent roamwise_tunnel_tests tolvane_platform_linux_tests"
  TSAN_COMMON='Log|IoLoop|TaskRunner|Sequence|SequenceChecker|SequenceCheckerDeathTest|DeleteOnSequence|WeakHandle|OneShotEvent|SerialQueue|MainLoop|ManualScheduler|TimerTable|SystemScheduler|ThreadPool|TaskGroup'
  TSAN_STREAMING='StreamParameters|Session|SessionStats|StreamHost|StreamHostLaunch|StreamHostRTSP|RTSPServer|ControlStreamNetwork|UDPEndpoint|InputInjectorTest|StreamingEndToEnd'
  TSAN_SERVERS='HTTPServer|ConnectionGate|FileServerAdmission|PairingManager|AddressLog|GameStreamServer|ListenerWatch|FileServerTest|FileServerListenerTest|FileServerRouteTest|FileDropEndToEnd|ClipboardFilesEndToEnd|StoreTest|PacerTest|ClipSync'
  TSAN_MEDIA='VideoSenderTest|VideoSenderLoopback|VideoSenderPacing|AudioSenderTest|CaptureVideoPipelineTest|SystemAudioPipeline|QualityController|ScreenshotPointerTest|VirtualDisplay|DisplayWatcher|OutputMuter'
  TSAN_SERVICES='TunnelTest|Tunnel|ServerIdentity|SystemSound|MicReceiver|MicInputSwitcher|MicListeners|DefaultInputController|RoamwiseControllerTest|RoamwiseTicketClient|HostController|LoginWindowHost|SessionAlerts|ShortcutScreenLocker|KeepAwake|ScreenLock|Prompting|PinPromptMainRunLoop|SystemRestart|CurlJSONPostTransport|PacedTransport|RetryAfterGate|RoamwiseSignIn'
  TSAN_BACKENDS='KWinConnection|LinuxSeat|CaptureStreamPacing|CaptureStreamStillScreen|CaptureStreamFaults|LoopPictureSource|CastPictures|PipeWireVideo|LinuxScreenLockState|LinuxScreenLockOnBus|InputHolderTest|MutterInputEvents|LinuxInputEvents|UinputTranslator|ClipboardOnSway|KWinClipboardTest|KWinInputTest|KWinInputEvents|KWinArrangementTest|KWinExitTest|KWinTest|LinuxSoundServer|LinuxSoundServerEvents|LinuxOutputDevices|LinuxPinPrompt|LinuxPowerEvents|LinuxSystemAudioCapture|LinuxServiceAdvertiser|X11ConnectionTest|X11Displays|X11DummyDisplaysTest|X11InputEventsTest|X11PasteboardTest|X11PasteboardBounds|X11PasteboardImages|LinuxPlatformPicture|X11ScreenCaptureTest|X11ScreenCaptureFaults|X11ScreenCaptureVirtual|CaptureConverter|X11DesktopTest|LinuxPowerAssertionsTest|LinuxRestartActionsTest|LinuxPackageUpdatesTest|FirewalldTest|SwayTest|SwayExitTest|MutterTest|MutterExitTest|WaylandInputTest|MutterInputTest|MutterPasteboard|WaylandPasteboardTest|WaylandPasteboardCompositor|PortalInputTest|PortalCaptureTest|WlrInputEvents|VirtualMicrophone|VirtualMicrophoneOnPipeWire|LinuxNotices'
  TSAN_TESTS="^($TSAN_COMMON|$TSAN_STREAMING|$TSAN_SERVERS|$TSAN_MEDIA|$TSAN_SERVICES|$TSAN_BACKENDS)\\."
  cmake --preset tsan >/dev/null
  # shellcheck disable=SC2086
  cmake --build --preset tsan -j "$(nproc)" --target $TSAN_TARGETS
  ctest --preset tsan -j "$(nproc)" --timeout 600 -R "$TSAN_TESTS" || status=1
  exit $status
fi
scripts/build.sh "$preset"
# Every test runs once and its first result counts: a shard that fails fails
# the run even when it passes when run again (scripts/run-tests.py runs the
# failed ones once more, for information, and names which failed first). It
# lists every skipped test with its reason; in CI (CI=true) a skip whose
# reason names a server installed above (X, a compositor, PipeWire,
# PulseAudio, D-Bus) fails the run.
require=()
if [ "${CI:-}" = true ]; then require=(--require-servers); fi
summary=build/$preset/Testing/summary.txt
rm -f "$summary"
scripts/run-tests.py "${require[@]}" --summary "$summary" "build/$preset" \
  --preset "$preset" -j "$(nproc)" --timeout 900 || status=1
if [ "$preset" = "ci" ]; then
  # The package, made from this build: lintian clean of errors; installed
  # into a scratch root, started, purged, nothing left behind.
  if deb=$(scripts/package.sh ci | tail -n 1); then
    scripts/package-check.sh "$deb" || status=1
  else
    echo "package: scripts/package.sh failed" >&2
    status=1
  fi
  scripts/fuzz.sh "${TOLVANE_FUZZ_SECONDS:-60}" ci || status=1
  # The optimised build's quick tests, each case in a process of its own.
  cmake --preset default >/dev/null
  # shellcheck disable=SC2086
  if cmake --build --preset default -j "$(nproc)" --target $QUICK_TESTS; then
    scripts/run-tests.py build/default --preset default -j "$(nproc)" --timeout 600 \
      -L "^($(tr ' ' '|' <<<"$QUICK_TESTS"))\$" || status=1
  else
    echo "the optimised build's test programs did not build" >&2
    status=1
  fi
  # Every other source compiled on its own, as the default preset builds it
  # (the unity batches above can hide an include a source forgot): read by
  # clang without generating code, those the optimised build just compiled
  # passed over.
  scripts/check-includes.sh build/default || status=1
fi
# The tests' closing report once more, last: the tests that failed first and
# every skip with its reason.
if [ -f "$summary" ]; then
  echo
  cat "$summary"
fi
exit $status
