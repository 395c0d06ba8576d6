# Tests that run only in a process of their own: under a CTest entry that sets their
# environment, or as a child that another test starts. They are left out of the per-test
# entries discovered for their binary, so that a normal run lists no skipped tests for
# them. Each value is a gtest filter of the tests to leave out.
set(SKELDA_CHILD_ONLY_runtime_tests "WatchWriteEnv.*:WatchWrite.*:VramReadTrace.*:DiagnosticsChild.*")
set(SKELDA_CHILD_ONLY_hle_tests "LogSyncEnv.*:SyncTraceEnv.*:SystemMemory.FbTexturesEnv*:ThreadFunctions.SyncTraceEnv*")
set(SKELDA_CHILD_ONLY_kit_gpu_tests "TracedFixture.*:DecodeCheck.*:TextureCheck.*")
set(SKELDA_CHILD_ONLY_kit_gpu_tests_whole_system "GeIndexRangeChild.*")
set(SKELDA_CHILD_ONLY_host_tests "PadTrace.*:PacingTrace.*:AutoConfirmSwitch.*")
set(SKELDA_CHILD_ONLY_io_tests "IoTrace.*:LoadTraceEnv.*:FastLoadingEnv.*")
set(SKELDA_CHILD_ONLY_skelda_game_tests "SkeldaHle.FlipScenario:SkeldaHle.PacedFromAtInstallation:RaceClockScenario.*")
set(SKELDA_CHILD_ONLY_install_tests "DialogChild.*:DrivenDialogs.*")
set(SKELDA_CHILD_ONLY_settings_tests "SettingsChild.*")
set(SKELDA_CHILD_ONLY_vulkan_tests "RendererPacing.Child*")
# Typing into a real window on a timer, stopping runs at their system boxes (keys reach the
# box that has the focus), and looking for what still holds a killed test's namespaces
# (another test's new namespace may take a freed one's number): entries of their own while no
# other test runs.
set(SKELDA_CHILD_ONLY_app_tests "WindowDemo.DrawsAtTwiceThePspSizeAndTakesKeys:AdhocServerMode.ItsNamespacesEndWithAKilledTestProcess:WindowStop.OneSignalEndsEveryWaitingScreenTheOrderlyWay")
set(SKELDA_CHILD_ONLY_ui_tests "MenuNetwork.*:MenuForced.*")
