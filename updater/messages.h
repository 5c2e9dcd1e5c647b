// The user-facing messages, in code page 932.
#pragma once

// These texts are handed to PlatPrintA as "%s" arguments, mostly through the rows of OutcomeRows,
// so a percent sign in one is printed as it stands; the printing code adds the line end.
extern const char MsgNoUpdateNeeded[];
extern const char MsgAlreadyLatest[];
extern const char MsgDiscInserted[];
extern const char MsgLoadFailed[];
extern const char MsgUpdateFailed[];
extern const char MsgUpdateComplete[];
extern const char MsgDriveInUse[];
extern const char MsgInterrupted[];
extern const char MsgWriteGoesOn[];
extern const char MsgWriteInProgress[];
extern const char MsgPressAnyKey[];
extern const char MsgUnknownArgument[];
extern const char MsgMissingValue[];
extern const char MsgBadValue[];
extern const char MsgArgumentNotText[];
extern const char MsgCommandLineTooLong[];
// Followed by a space and the log's path, which is printed separately as wide text.
extern const char MsgLogFailed[];
