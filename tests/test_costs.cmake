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
  "UpdateE2eTest.CheckWhoseStderrReaderIsGoneStillReexecs" 30
  "MappingEndsReexecTest.ADaemonReexecutedIntoANewReleaseResetsItsMappedClients" 31
  "UpdateE2eTest.ReexecDuringAStalledControlPlaneExchangeHandsOverNoDescriptor" 30
  "NodesRelayDownTest.RelayFrozenPastTheIdleTimeoutFailsWhatWasInFlightAndTheLinkComesBack" 47
  "NodesSleepTest.WokenBehindANatThatForgotItsFlowsIsBackWithinTheRelayLinksSilenceLimit" 51
  "NodesSleepTest.WokenWhereTheNetworkKeptItsFlowsIsBackInSeconds" 37
  "NodesRedialTest.RefusedLinkBacksOffAndLinksOnceAuthorised" 27
  "NodesRedialTest.KilledNodeComesBackAndAutomationSessionsAreReattachedOrForgotten" 25
  "NodesBusyLinkTest.NodeKilledAndRestartedUnderEightClientsAnswersEachAndKeepsNothing" 20
  "NodesSeatRaceTest.ClientsRacingForTheSeatSeeWhatTheyWouldOnALocalSession" 26
  "NodesClientDeadTest.ALocalClientGoneMidRequestsLeavesTheDaemonAsItWasAndTheSeatAnnounced" 20
  "MappingRestartsTest.MappingsComeBackAfterEitherSideRestarts" 19
  "RelayAbuseTest.ReplayedInitialsDoNotKeepAnAllowedPeerOutOfAStarvedTarget" 19
  "NodesRedialTest.NodeRestartedAtOnceIsNoticedBeforeTheIdleTimeout" 16
  "NodesDeadTest.MappedConnectionToAKilledNodeEndsWithAReset" 15
  "NodesIdleTest.LinkSupervisorSleepsUntilTheLinkEnds" 16
  "NodesDeadTest.KilledNodeOnADirectPathIsReportedGoneInSecondsAndItsRequestsAnswered" 15
  "ProbeTest.RestartedPeerResetsTheConnectionItLost" 15
  "Paths/KilledPeerTest.IsSeenGoneInSeconds/direct" 15
  "HeartbeatTest.StalledControlPlaneEndsOnlyThatTick" 15
  "NodesAutomationTest.RemoteAutomationOutputFillsThisNodesPollStoreAcrossARedial" 12
  "PeerMemoryTest.APeerThatAsksForLargeAnswersAndReadsNoneHoldsABoundedPart" 12
  "NodesDeadTest.KilledNodeRelayedOnlyIsReportedGoneInSecondsAndItsRequestsAnswered" 11
  "NodesRedialTest.StalledWriteClosesTheLinkAndTheAutomationSessionIsReattached" 11
  "Shifts/NodesWallClockTest.AWallClockSetForwardOrBackLeavesTheStuckWriteLimitAsItIs/back" 11
  "NodesLinkerGoneTest.NodeFrozenUnderAFloodHoldsUpNoOtherClientAndIsServedWhenItWakes" 11
  "BulkOrderTest.ChunksWaitingForANodeThatReadsNothingCloseTheLinkAsAStuckWriteWould" 11
  "NodesOpsDiffTest.ListingsAndReservedRequestsAnswerAsTheNodeItselfWould" 10
  "NodesRedialTest.SilentWorkerIsCutOffByTheHandshakeWatchdog" 10
  "Paths/KilledPeerTest.IsSeenGoneInSeconds/relayed" 10
  "StreamCreditTest.HundredThousandShortStreamsThroughOneConnection" 10
  "HostileRelayTest.LinksDroppedAtOnceAreRedialedAfterGrowingWaits" 10
  "MappingCreditTest.ShortAndLargeConnectionsNeverRunTheLinkOutOfCredit" 9
  "SendBudgetTest.StreamsNobodyReadsShareTheConnectionsBudgetAndLoseNothing" 9
  "ForwardingTest.AUnixConnectToAListenerThatNeverAcceptsEndsAfterEightSeconds" 8
  "ServerTest.ScrollbacksBeyondTheQueueReachAReaderThatKeepsReading" 8
  "AttachOrderTest.ScrollbackThenLiveOutputIsTheStreamFromTheReplayOffset" 7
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
# The sanitizer build runs each unit test executable whole in shards (tests/CMakeLists.txt):
# a shard costs what its tests do there, where those that compute take several times as long.
# These are the seconds each executable takes there on two cores, and those of its tests of 5 s
# or more; the others share the rest equally. The per-test entries keep the release costs.
set(_quarn_sanitizer_whole
  proto_tests 4 core_tests 26 hub_tests 130 worker_tests 15 node_tests 31 p2p_tests 330 relay_tests 15
  overlay_tests 20 update_tests 28
)
set(_quarn_sanitizer_costs
  "AttachOrderTest.ScrollbackThenLiveOutputIsTheStreamFromTheReplayOffset" 80
  "DirectTest.DialerBackOnTheRelayWhileTheAcceptorValidatesTheDirectPath" 65
  "StreamCreditTest.HundredThousandShortStreamsThroughOneConnection" 48
  "ProbeTest.RestartedPeerResetsTheConnectionItLost" 17
  "PtySessionTest.ClientsSpawningOneUuidAtOnceAreToldTheRealWriter" 17
  "HostileRelayTest.PacketsHandedOverAnotherWayDoNotMoveTheConnection" 16
  "Paths/KilledPeerTest.IsSeenGoneInSeconds/direct" 16
  "HeartbeatTest.StalledControlPlaneEndsOnlyThatTick" 15
  "StreamCreditTest.ThreeThousandStreamsOfAMebibyteThroughOneConnection" 14
  "SendBudgetTest.StreamsNobodyReadsShareTheConnectionsBudgetAndLoseNothing" 14
  "Paths/KilledPeerTest.IsSeenGoneInSeconds/relayed" 12
  "DirectNatTest.RelayCarriesTheConnectionWhereNoDirectPathExists" 11
  "HostileRelayTest.LinksDroppedAtOnceAreRedialedAfterGrowingWaits" 10
  "ImpairedPathTest.TransfersArriveIntactRelayedAndDirect" 8
  "HostileRelayTest.RegistrationStalledAtAnyStepFailsInTime" 6
  "DirectNatTest.DirectPathThroughTwoNats" 6
  "StreamStopTest.WriterOnAFullBufferHearsOfAStopThatFollowsLoss" 6
  "HostileRelayTest.PeerGoneFloodDoesNotPileUp" 6
  "RelayClientTest.AnEndpointStoppedAWhileKeepsItsRelayLink" 6
  "InitStepTest.ServiceDirectoriesAre0755WhateverTheUmask" 5
  "MappingManagerTest.AFileNodeThatNeverAnswersLeavesTheMappingOfflineAndRetrying" 5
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
while(_quarn_sanitizer_costs)
  list(POP_FRONT _quarn_sanitizer_costs _name _cost)
  set("_quarn_sanitizer_cost_${_name}" ${_cost})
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
# gtest gives a shard every test whose index in the list is the shard's modulo the count.
while(_quarn_sanitizer_whole)
  list(POP_FRONT _quarn_sanitizer_whole _binary _seconds)
  set("_quarn_whole_${_binary}" ${_seconds})
endwhile()
while(_quarn_whole_shards)
  list(POP_FRONT _quarn_whole_shards _binary _shards)
  # Tenths of a second: the listed tests' by shard, then how many others each shard has.
  set(_rest 0)
  if(DEFINED "_quarn_whole_${_binary}")
    math(EXPR _rest "${_quarn_whole_${_binary}} * 10")
  endif()
  set(_others 0)
  foreach(_i RANGE 1 ${_shards})
    set("_quarn_listed_${_i}" 0)
    set("_quarn_others_${_i}" 0)
  endforeach()
  set(_index 0)
  foreach(_test IN LISTS ${_binary}_TESTS)
    string(REGEX REPLACE "  # GetParam\\(\\) = .*" "" _name "${_test}")
    math(EXPR _i "${_index} % ${_shards} + 1")
    if(DEFINED "_quarn_sanitizer_cost_${_name}")
      math(EXPR "_quarn_listed_${_i}" "${_quarn_listed_${_i}} + ${_quarn_sanitizer_cost_${_name}} * 10")
      math(EXPR _rest "${_rest} - ${_quarn_sanitizer_cost_${_name}} * 10")
    else()
      math(EXPR "_quarn_others_${_i}" "${_quarn_others_${_i}} + 1")
      math(EXPR _others "${_others} + 1")
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()
  if(_rest LESS 0 OR _others EQUAL 0)
    set(_rest 0)
    set(_others 1)
  endif()
  foreach(_i RANGE 1 ${_shards})
    math(EXPR _cost "(${_quarn_listed_${_i}} + ${_rest} * ${_quarn_others_${_i}} / ${_others}) / 10")
    set_tests_properties("${_binary}.${_i}of${_shards}" PROPERTIES COST ${_cost})
  endforeach()
endwhile()
