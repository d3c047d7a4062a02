# Read by ctest after the discovered tests: gives the slowest tests a COST so that a fresh
# build (no timings of its own yet) starts them first instead of leaving one of them to run
# alone at the end. Costs are seconds as measured on two cores in the release build: the
# sanitizer build's slowest tests compute rather than wait, and two of them started together
# slow each other down. A name that no longer exists is skipped. Parameterised tests are
# named without their "  # GetParam() = ..." suffix, which prints bytes that differ
# between builds.
set(_quarn_costs
  "NodesClientDeadTest.ANodeKilledMidRequestsLeavesTheServingNodeAsItWasAndItsOtherClientServed" 66
  "NodesClientDeadTest.ANodeStoppedMidRequestsLeavesTheServingNodeAsItWasAndItsOtherClientServed" 66
  "DirectTest.DialerBackOnTheRelayWhileTheAcceptorValidatesTheDirectPath" 64
  "UpdateE2eTest.ChildrenLeftByEarlierImagesAreReaped" 60
  "UpdateE2eTest.SessionStartedDuringTheDownloadDefersTheRestart" 32
  "UpdateE2eTest.SpawnAfterTheIdleCountWaitsForTheReexec" 34
  "UpdateE2eTest.IdleDaemonInstallsAndReexecsWithoutLeakingDescriptors" 30
  "NodesRedialTest.RefusedLinkBacksOffAndLinksOnceAuthorised" 27
  "NodesRedialTest.KilledNodeComesBackAndAutomationSessionsAreReattachedOrForgotten" 25
  "NodesBusyLinkTest.NodeKilledAndRestartedUnderEightClientsAnswersEachAndKeepsNothing" 20
  "NodesClientDeadTest.ALocalClientGoneMidRequestsLeavesTheDaemonAsItWasAndTheSeatAnnounced" 20
  "MappingRestartsTest.MappingsComeBackAfterEitherSideRestarts" 19
  "RelayAbuseTest.ReplayedInitialsDoNotKeepAnAllowedPeerOutOfAStarvedTarget" 19
  "NodesRedialTest.NodeRestartedAtOnceIsNoticedBeforeTheIdleTimeout" 16
  "NodesDeadTest.MappedConnectionToAKilledNodeEndsWithAReset" 15
  "NodesDeadTest.KilledNodeOnADirectPathIsReportedGoneInSecondsAndItsRequestsAnswered" 15
  "ProbeTest.RestartedPeerResetsTheConnectionItLost" 15
  "Paths/KilledPeerTest.IsSeenGoneInSeconds/direct" 15
  "HeartbeatTest.StalledControlPlaneEndsOnlyThatTick" 15
  "NodesAutomationTest.RemoteAutomationOutputFillsThisNodesPollStoreAcrossARedial" 12
  "PeerMemoryTest.APeerThatAsksForLargeAnswersAndReadsNoneHoldsABoundedPart" 12
  "NodesDeadTest.KilledNodeRelayedOnlyIsReportedGoneInSecondsAndItsRequestsAnswered" 11
  "NodesRedialTest.StalledWriteClosesTheLinkAndTheAutomationSessionIsReattached" 11
  "BulkOrderTest.ChunksWaitingForANodeThatReadsNothingCloseTheLinkAsAStuckWriteWould" 11
  "NodesRedialTest.SilentWorkerIsCutOffByTheHandshakeWatchdog" 10
  "Paths/KilledPeerTest.IsSeenGoneInSeconds/relayed" 10
  "StreamCreditTest.HundredThousandShortStreamsThroughOneConnection" 10
  "HostileRelayTest.LinksDroppedAtOnceAreRedialedAfterGrowingWaits" 10
  "MappingCreditTest.ShortAndLargeConnectionsNeverRunTheLinkOutOfCredit" 9
  "SendBudgetTest.StreamsNobodyReadsShareTheConnectionsBudgetAndLoseNothing" 9
  "ForwardingTest.AUnixConnectToAListenerThatNeverAcceptsEndsAfterEightSeconds" 8
  "ServerTest.ScrollbacksBeyondTheQueueReachAReaderThatKeepsReading" 8
  "HostileRelayTest.PeerGoneFloodDoesNotPileUp" 8
  "PtySessionTest.ClientsSpawningOneUuidAtOnceAreToldTheRealWriter" 8
  "RelayQueuesTest.NonReadingReceiversStayBoundedWhileATransferGoesOn" 7
  "StreamCreditTest.ThreeThousandStreamsOfAMebibyteThroughOneConnection" 7
  "DirectNatTest.RelayCarriesTheConnectionWhereNoDirectPathExists" 7
  "NodesAutomationTest.ANodeTouchesOnlyThePollBuffersOfSessionsItHosts" 6
  "ServerTest.UnreadFileRepliesStayWithinTheByteBoundAndAReaderGetsEveryByte" 6
  "MappingCountTest.ConnectionsEndingTogetherLeaveACountOfZero" 6
  "StreamStopTest.WriterOnAFullBufferHearsOfAStopThatFollowsLoss" 6
  "RelayAbuseTest.UnauthenticatedClientsAreClosedInTimeAndBoundedPerSource" 5
  "MappingManagerTest.AFileNodeThatNeverAnswersLeavesTheMappingOfflineAndRetrying" 5
  "HostileRelayTest.RegistrationStalledAtAnyStepFailsInTime" 5
)
# Floods whose target must keep up: among a full run's other jobs its share of the CPU,
# not the endpoint, decides whether a dial ends in time, so they run alone.
set(_quarn_serial
  "RelayAbuseTest.ReplayedInitialsDoNotKeepAnAllowedPeerOut"
  "RelayAbuseTest.ReplayedInitialsFromMoreKeysThanTheBudgetDoNotKeepAnAllowedPeerOut"
)
foreach(_name IN LISTS _quarn_serial)
  set("_quarn_serial_${_name}" TRUE)
endforeach()
while(_quarn_costs)
  list(POP_FRONT _quarn_costs _name _cost)
  set("_quarn_cost_${_name}" ${_cost})
endwhile()
foreach(_binary proto core hub worker node e2e p2p relay overlay update netns)
  foreach(_test IN LISTS ${_binary}_tests_TESTS)
    string(REGEX REPLACE "  # GetParam\\(\\) = .*" "" _name "${_test}")
    if(DEFINED "_quarn_cost_${_name}")
      set_tests_properties("${_test}" PROPERTIES COST ${_quarn_cost_${_name}})
    endif()
    if(DEFINED "_quarn_serial_${_name}")
      set_tests_properties("${_test}" PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endforeach()
