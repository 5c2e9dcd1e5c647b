// The user-facing messages, in code page 932, and the early stop that shows one.
#pragma once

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
extern const char MsgLogFailed[];

// The wait after the key prompt: one key when someone can press one (PlatKeyWaitPossible); with
// nobody at the keyboard (a pipe, a file, a console that nobody sees) or with /quiet the run goes
// on at once.
void WaitForKey(void);

// Early stop, with the outcome known (PLAT_PHASE_OUTCOME_KNOWN): prints message and the key prompt,
// each on its own line, and waits for one key.
void StopWithMessage(const char *message);
