/*
 * Chooses the language of the texts from the locale variables and installs its Qt translator.
 * message_locale yields a locale string, window_language or terminal_language maps it to a
 * language, and use_language loads the catalogue. One process-wide Installed object owns the
 * translator and records the language that current_language reports.
 */
#include "jobs/translation.h"

#include <QTranslator>

#include <cstdlib>
#include <memory>

namespace cantora::jobs {

namespace {

// English is the texts' own language; its catalogue holds only the plural forms.
const char* catalogue(Language language)
{
    return language == Language::English ? ":/i18n/cantora_en.qm" : ":/i18n/cantora_zh_CN.qm";
}

struct Installed {
    std::unique_ptr<QTranslator> translator;
    Language language = Language::English;
};

Installed& installed()
{
    static Installed state;
    return state;
}

}  // namespace

std::string message_locale(const std::function<const char*(const char*)>& variable)
{
    // The first variable that is set and not empty wins: an empty LANGUAGE with LANG=zh_CN.UTF-8
    // gives the latter.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = variable ? variable(name) : std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

// Differs from terminal_language in its fallback: "fr_FR" or an empty locale gives Chinese here
// and English there.
Language window_language(std::string_view locale)
{
    return locale.starts_with("en") ? Language::English : Language::Chinese;
}

Language terminal_language(std::string_view locale)
{
    return locale.starts_with("zh") ? Language::Chinese : Language::English;
}

bool use_language(Language language)
{
    Installed& state = installed();
    if (state.translator) {
        QCoreApplication::removeTranslator(state.translator.get());
        state.translator.reset();
    }
    // Stands if loading or installing fails: the old translator is gone by then, so the texts are
    // in their own language.
    state.language = Language::English;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QString::fromLatin1(catalogue(language))) || !QCoreApplication::installTranslator(translator.get()))
        return false;
    // Qt does not take ownership of an installed translator, so it has to be kept alive here.
    state.translator = std::move(translator);
    state.language = language;
    return true;
}

Language current_language() { return installed().language; }

}  // namespace cantora::jobs
