// For tests only: returns the drive access state to that of a fresh process between test cases.
// Product code never calls these. Open handles are forgotten, not closed: the test's device host
// owns them.
#pragma once

// Forgets the channel handle, empties OpticalDriveTable and sets TargetDriveIndex to -1.
void DriveResetChannelForTest(void);

// Forgets the media-change control handle.
void DriveResetPollingForTest(void);

// Zeroes LastSense.
void DriveResetSenseForTest(void);

// All of the above.
void DriveResetForTest(void);
