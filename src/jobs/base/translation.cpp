#include "jobs/base/translation.h"

#include <QTranslator>

#include <cstdlib>
#include <memory>

namespace cantora::jobs {

namespace {

// The catalogue in use; none for English.
std::unique_ptr<QTranslator>& installed()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

}  // namespace

std::string message_locale(const std::function<const char*(const char*)>& variable)
{
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = variable ? variable(name) : std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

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
    std::unique_ptr<QTranslator>& installed_translator = installed();
    if (installed_translator) {
        QCoreApplication::removeTranslator(installed_translator.get());
        installed_translator.reset();
    }
    // English is the texts' own language.
    if (language == Language::English)
        return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/i18n/cantora_zh_CN.qm"))
        || !QCoreApplication::installTranslator(translator.get()))
        return false;
    installed_translator = std::move(translator);
    return true;
}

Language current_language() { return installed() ? Language::Chinese : Language::English; }

}  // namespace cantora::jobs
