// What test programs share: the updater's messages as the user reads them, their code page 932
// form made at test time, the capture of file descriptor 1 around a call, and reading a whole file
// or waiting for its first line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// The updater's messages, written here as UTF-8 independently of the product's table; the console
// receives them in code page 932 (Cp932).
inline constexpr char kTextNoUpdateNeeded[] = "アップデートの必要はありません。このままご使用いただけます。";
inline constexpr char kTextAlreadyLatest[] = "すでに最新のファームウエアです。このままご使用いただけます。";
inline constexpr char kTextDiscInserted[] =
    "ディスクが挿入された状態では書き換えできません。\n取り出してから再度アップデートをお願いします。";
inline constexpr char kTextLoadFailed[] = "ドライブへのファームウエアの読み込みに失敗しました。再度アップデートをお願いします。";
inline constexpr char kTextUpdateFailed[] =
    "ファームウエアのアップデートに失敗しました。お客様相談センターへご連絡お願いします。";
inline constexpr char kTextUpdateComplete[] = "ファームウエアのアップデートが完了しました。";
inline constexpr char kTextPressAnyKey[] = "何かキーを押してください。";
inline constexpr char kTextInterrupted[] =
    "アップデートを中断しました。ドライブの動作が終わるまで電源を切らないでください。";
inline constexpr char kTextWriteGoesOn[] = "ファームウエアの書き込みは中断できません。書き込みが終わるまで待ちます。";
inline constexpr char kTextWriteInProgress[] =
    "ドライブがファームウエアを書き込み中です。書き込みが終わるまで待ちます。電源を切らないでください。";

// Bytes as readable text for failure messages: printable ASCII as it is, "\n" and "\r" shown and
// followed by a line break, anything else as \xHH.
std::string Printable(const std::string &bytes);

// The lines of an update log without the UTC time each starts with ("YYYY-MM-DDThh:mm:ssZ ").
// untimed gets the first line that does not start with one (it stays in the result whole), or ""
// when every line does.
std::vector<std::string> UntimedLogLines(const std::string &log, std::string *untimed);

// Runs body with file descriptor 1 redirected to a temporary file; returns the bytes written.
std::string CaptureStdout(const std::function<void()> &body);

// The text converted from UTF-8 to code page 932 (the console bytes of a Japanese message).
std::string Cp932(const std::string &utf8);

// Reads a whole file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string &path);

// Waits until the file at path holds a whole line (its text ends in "\n"), for at most limit and,
// when keepWaiting is given, while it answers true: the file's text, empty when no line came.
std::string WaitForLine(const std::string &path, std::chrono::milliseconds limit,
                        const std::function<bool()> &keepWaiting = {});

}  // namespace testing_support
