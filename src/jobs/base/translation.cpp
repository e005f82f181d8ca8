#include "jobs/base/translation.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <cstdlib>
#include <memory>

namespace cantora::jobs {

namespace {

// The catalogues in use, ours and Qt's own; none for English.
std::unique_ptr<QTranslator>& installed()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

std::unique_ptr<QTranslator>& installed_qt_texts()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

void remove(std::unique_ptr<QTranslator>& translator)
{
    if (translator) {
        QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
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
    remove(installed_translator);
    remove(installed_qt_texts());
    // English is the texts' own language, and Qt's.
    if (language == Language::English)
        return true;
    // Qt's own texts (stock buttons, the file dialog) come from the system's
    // catalogues, which a machine without them simply lacks: Qt then speaks
    // English there, and ours still Chinese.
    auto qt_texts = std::make_unique<QTranslator>();
    if (qt_texts->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        && QCoreApplication::installTranslator(qt_texts.get()))
        installed_qt_texts() = std::move(qt_texts);
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/i18n/cantora_zh_CN.qm"))
        || !QCoreApplication::installTranslator(translator.get()))
        return false;
    installed_translator = std::move(translator);
    return true;
}

Language current_language() { return installed() ? Language::Chinese : Language::English; }

}  // namespace cantora::jobs
