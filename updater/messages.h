// The user-facing messages, in code page 932.
#pragma once

extern const char MsgNoUpdateNeeded[];
extern const char MsgAlreadyLatest[];
extern const char MsgDiscInserted[];
extern const char MsgLoadFailed[];
extern const char MsgUpdateFailed[];
extern const char MsgUpdateComplete[];
extern const char MsgPressAnyKey[];
