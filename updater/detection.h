// The detection step that the update and /check share: the target drive found (FindTargetDrive),
// its installed revision read, following a write found under way, and judged against the package.
#pragma once

#include <stdint.h>

// How the installed revision was read (ReadInstalledRevision).
enum InstalledRead {
    INSTALLED_READ,                // the identity block is in DriveInfoFromDrive
    INSTALLED_READ_AFTER_WRITE,    // the same, once a flash write found under way had ended
    INSTALLED_UNREADABLE,          // the drive refused the read, without a write under way
    INSTALLED_WRITE_GAVE_UP,       // a write under way was followed: the bound ended or the drive is gone
    INSTALLED_WRITE_READ_REFUSED,  // a write under way ended, and the drive refused the read
};

// Reads the target's identity block. A drive still writing its flash answers with a long write: a
// write begun before this run (the run that committed it was killed, or the host lost power during
// it) goes on in the drive. Nothing is sent to it meanwhile: it is followed to its end as after a
// commit, within the same bounds, and the block is read then. With announce the user is told and the
// progress shown; without it the write is followed without output.
enum InstalledRead ReadInstalledRevision(uint8_t announce);

// What the package makes of an installed revision (4 bytes).
enum RevisionVerdict {
    REVISION_UP_TO_DATE,    // the package's own revision
    REVISION_REPLACED,      // one the package replaces: the update applies
    REVISION_NOT_REPLACED,  // any other: the package leaves it alone
};
enum RevisionVerdict JudgeRevision(const uint8_t *installed);
