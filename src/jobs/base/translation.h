// The language a user reads: texts are written in English in the code and
// translated through Qt's catalogues (translations/*.ts, built into the
// programs). The window speaks Chinese unless the locale asks for English;
// cantora-batch speaks English unless the locale is Chinese, as terminal
// programs do. The engine's own log texts are never translated.
#pragma once

#include <QCoreApplication>

#include <functional>
#include <string>
#include <string_view>

namespace cantora::jobs {

enum class Language { Chinese, English };

// The locale that names the language of messages: the first of LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG that is set and not empty; empty when none is.
std::string message_locale(const std::function<const char*(const char*)>& variable = nullptr);

// "en..." shows the window in English; anything else, and nothing, in Chinese.
Language window_language(std::string_view locale);
// "zh..." makes cantora-batch speak Chinese; anything else (C, POSIX, en_*) English.
Language terminal_language(std::string_view locale);

// Makes language the one every tr() of this process answers in, Qt's own
// texts included where the system has Qt's catalogues (Debian's
// qt6-translations-l10n), replacing the one chosen before; needs the
// QCoreApplication. False when our catalogue could not be loaded (the texts
// then stay English).
bool use_language(Language language);

// The language every tr() of this process answers in now: English until a
// Chinese catalogue is in use.
Language current_language();

// The texts of the job layer that a user reads.
class Text {
    Q_DECLARE_TR_FUNCTIONS(cantora::jobs::Text)
};

}  // namespace cantora::jobs
