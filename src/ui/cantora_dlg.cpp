#include "ui/cantora_dlg.h"

#include "jobs/base/cpu_count.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "jobs/batch/problem_report.h"
#include "jobs/songs/song_analysis.h"
#include "platform/conversion_control.h"
#include "platform/progress_percent.h"
#include "ui/about_dlg.h"
#include "ui/banner.h"
#include "ui/problem_report_dialog.h"
#include "ui/project_links.h"
#include "ui/song_reader.h"
#include "ui/task_log_dialog.h"

#include <QAction>
#include <QBrush>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTextDocument>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTranslator>
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace cantora::ui {

namespace {

const QString kMessageTitle = QStringLiteral("Cantora");

// The list shows a task_row's path as the song's name and its folder.
constexpr const char* kColumns[] = {
    "#",
    QT_TRANSLATE_NOOP("cantora::jobs::Text", "Video streams"),
    QT_TRANSLATE_NOOP("cantora::jobs::Text", "Audio streams"),
    QT_TRANSLATE_NOOP("cantora::jobs::Text", "Aspect ratio"),
    QT_TRANSLATE_NOOP("cantora::jobs::Text", "Song"),
    QT_TRANSLATE_NOOP("cantora::jobs::Text", "Folder"),
    QT_TRANSLATE_NOOP("cantora::jobs::Text", "Status"),
};
constexpr int kColumnCount = 7;
constexpr int kPathInRow = 4;  // in task_row
constexpr int kStatusInRow = 5;
constexpr int kSongColumn = 4;
constexpr int kFolderColumn = 5;
constexpr int kStatusColumn = 6;
constexpr int kRowsShownAtFirst = 15;
constexpr char kSongSlotsKey[] = "song_slots";
constexpr char kEvenLoudnessKey[] = "even_loudness";
constexpr char kSkipExistingKey[] = "skip_existing";
constexpr char kOutputFolderKey[] = "output_folder";
constexpr char kWindowSizeKey[] = "window_size";
// The radio groups remembered, each by the id of its checked button.
constexpr const char* kChoiceKeys[] = {"video_standard", "encoding_type", "aspect", "track_mapping"};

// Eliding per column: a folder shows its end, nearest the song.
class ElidingDelegate : public QStyledItemDelegate {
public:
    ElidingDelegate(Qt::TextElideMode mode, QObject* parent) : QStyledItemDelegate(parent), mode_(mode) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = mode_;
    }

private:
    Qt::TextElideMode mode_;
};

// A heading as it reads in English and in Chinese, so a column fits it in
// either language.
QStringList in_both_languages(const char* source)
{
    QStringList texts{QString::fromUtf8(source)};
    QTranslator chinese;
    if (chinese.load(QStringLiteral(":/i18n/cantora_zh_CN.qm"))) {
        const QString translated = chinese.translate("cantora::jobs::Text", source);
        if (!translated.isEmpty())
            texts << translated;
    }
    return texts;
}


QRadioButton* add_radio(QButtonGroup* group, QLayout* layout, const QString& text, const char* name, int id)
{
    auto* button = new QRadioButton(text);
    button->setObjectName(QString::fromLatin1(name));
    group->addButton(button, id);
    layout->addWidget(button);
    return button;
}

QGroupBox* radio_group(QWidget* parent, const QString& title, const char* name, QButtonGroup*& group,
                       std::initializer_list<std::pair<QString, const char*>> buttons)
{
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(box);
    group = new QButtonGroup(box);
    int id = 0;
    for (const auto& [text, button_name] : buttons)
        add_radio(group, layout, text, button_name, id++);
    return box;
}

QPushButton* push_button(QWidget* parent, const QString& text, const char* name)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

QString link_html(const QString& href, const QString& text)
{
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(href, text.toHtmlEscaped());
}

// Qt takes a tooltip for markup when its first line looks like a tag: a file
// named "<img src=...>.mpg" must show as its name, not be drawn.
QString plain_tooltip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

QMessageBox::Icon message_icon(jobs::MessageIcon icon)
{
    switch (icon) {
    case jobs::MessageIcon::Warning:
        return QMessageBox::Warning;
    case jobs::MessageIcon::Information:
        return QMessageBox::Information;
    case jobs::MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

QStringList local_files(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

// A converted song whose singer's track was found says which it was beside
// its status ("已完成 · 原唱：音轨 2"), and a song whose tracks the operator
// swapped says so ("准备中 · 已交换音轨").
QString row_status_text(const jobs::ConversionTask& task, const QString& status)
{
    QString text = status;
    const QString singer = jobs::singer_track_text(task);
    if (task.status == jobs::TaskStatus::Done && !singer.isEmpty())
        text = QStringLiteral("%1 · %2").arg(text, singer);
    if (task.swap_tracks)
        text = QStringLiteral("%1 · %2").arg(text, jobs::Text::tr("Tracks swapped"));
    return text;
}

QString folder_of(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return {};
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

}  // namespace

QColor row_background(const QString& row_status)
{
    // A running row may carry its percent after the status ("处理中 37%").
    const auto is = [&row_status](const QString& status_text) {
        return row_status == status_text || row_status.startsWith(status_text + u' ');
    };
    if (is(jobs::task_status_text(jobs::TaskStatus::Preparing)))
        return QColor(255, 253, 166);
    if (is(jobs::task_status_text(jobs::TaskStatus::Processing)))
        return QColor(255, 166, 166);
    if (is(jobs::task_status_text(jobs::TaskStatus::Done)))
        return QColor(178, 255, 166);
    if (is(jobs::task_status_text(jobs::TaskStatus::Failed)))
        return QColor(255, 200, 120);
    if (is(jobs::task_status_text(jobs::TaskStatus::CutShort)))
        return QColor(214, 200, 255);
    if (is(jobs::paused_status_text()))
        return QColor(190, 220, 255);
    // Near the running red: the song's turn has begun.
    if (is(jobs::analysing_status_text()))
        return QColor(255, 210, 166);
    // A paler green than Done: nothing was converted, the song was already there.
    if (is(jobs::task_status_text(jobs::TaskStatus::Skipped)))
        return QColor(205, 235, 200);
    return QColor(255, 255, 255);
}

CCantoraDlg::CCantoraDlg(QWidget* parent, std::string engine_program)
    : QDialog(parent),
      runner_(tasks_, *this, platform::conversion_control(), std::move(engine_program)),
      reader_(std::make_unique<SongReader>())
{
    connect(reader_.get(), &SongReader::ready, this, &CCantoraDlg::take_read_songs);
    setWindowTitle(jobs::Text::tr("Song Converter (Quorvel Software)"));
    setWindowIcon(program_icon());
    setObjectName(QStringLiteral("cantora_dialog"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setAcceptDrops(true);
    create_controls();
    OnInitDialog();
}

CCantoraDlg::~CCantoraDlg()
{
    reader_.reset();
    runner_.request_stop();
    wait_for_worker();
}

void CCantoraDlg::create_controls()
{
    // Top: the banner, and beside it the two links and the note.
    banner_ = new QLabel(this);
    banner_->setObjectName(QStringLiteral("banner"));
    banner_->setAlignment(Qt::AlignCenter);
    readme_link_ = new QLabel(link_html(kReadmeLink, jobs::Text::tr("Cantora manual")), this);
    readme_link_->setObjectName(QStringLiteral("readme_link"));
    issues_link_ = new QLabel(link_html(kIssuesLink, jobs::Text::tr("Problems and suggestions")), this);
    issues_link_->setObjectName(QStringLiteral("issues_link"));
    for (QLabel* link : {readme_link_, issues_link_}) {
        link->setTextFormat(Qt::RichText);
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        link->setOpenExternalLinks(false);
        connect(link, &QLabel::linkActivated, this, [this](const QString& href) {
            if (href == kIssuesLink)
                show_problem_report();
            else
                open_project_link(href, this);
        });
    }
    auto* note = new QLabel(jobs::Text::tr("This program converts to DVD and VCD only"), this);
    note->setObjectName(QStringLiteral("format_note"));

    // The list buttons.
    add_button_ = push_button(this, jobs::Text::tr("Add"), "add_button");
    add_folder_button_ = push_button(this, jobs::Text::tr("Add folder"), "add_folder_button");
    delete_button_ = push_button(this, jobs::Text::tr("Delete"), "delete_button");
    clear_button_ = push_button(this, jobs::Text::tr("Clear"), "clear_button");
    about_button_ = push_button(this, jobs::Text::tr("About"), "about_button");

    list_ = new QTableWidget(0, kColumnCount, this);
    list_->setObjectName(QStringLiteral("task_list"));
    reading_line_ = new QLabel(this);
    reading_line_->setObjectName(QStringLiteral("reading_line"));
    reading_line_->setVisible(false);

    // The choices.
    QGroupBox* standard_box
        = radio_group(this, jobs::Text::tr("Video standard"), "video_standard_group", video_standard_,
                      {{QStringLiteral("Pal"), "pal"}, {QStringLiteral("Ntsc"), "ntsc"}});
    QGroupBox* type_box = radio_group(this, jobs::Text::tr("Encoding type"), "encoding_type_group", encoding_type_,
                                      {{QStringLiteral("VCD"), "vcd"}, {QStringLiteral("DVD"), "dvd"}});
    QGroupBox* aspect_box
        = radio_group(this, jobs::Text::tr("Aspect ratio"), "aspect_group", aspect_choice_,
                      {{QStringLiteral("4:3"), "aspect_4_3"}, {QStringLiteral("16:9"), "aspect_16_9"}});
    QGroupBox* tracks_box
        = radio_group(this, jobs::Text::tr("Track mapping"), "track_mapping_group", track_mapping_,
                      {{jobs::Text::tr("Track 1->left;track 2->right"), "tracks_left_right"},
                       {jobs::Text::tr("Track 1->right;track 2->left"), "tracks_right_left"},
                       {jobs::Text::tr("Keep tracks"), "tracks_keep"},
                       {jobs::Text::tr("Singer on the left (found automatically)"), "tracks_vocal_left"},
                       {jobs::Text::tr("Singer on the right (found automatically)"), "tracks_vocal_right"}});
    auto* output_label = new QLabel(jobs::Text::tr("Output path:"), this);
    output_path_ = new QLineEdit(this);
    output_path_->setObjectName(QStringLiteral("output_path"));
    output_label->setBuddy(output_path_);
    browse_button_ = push_button(this, jobs::Text::tr("Browse..."), "browse_button");
    auto* slots_label = new QLabel(jobs::Text::tr("Convert at once:"), this);
    song_slots_ = new QComboBox(this);
    song_slots_->setObjectName(QStringLiteral("song_slots"));
    for (int count = 1; count <= jobs::default_song_slots(); ++count)
        song_slots_->addItem(QString::number(count), count);
    slots_label->setBuddy(song_slots_);
    even_loudness_ = new QCheckBox(jobs::Text::tr("Even loudness"), this);
    even_loudness_->setObjectName(QStringLiteral("even_loudness"));
    skip_existing_ = new QCheckBox(jobs::Text::tr("Skip songs already converted"), this);
    skip_existing_->setObjectName(QStringLiteral("skip_existing"));

    // The batch.
    start_button_ = push_button(this, jobs::Text::tr("Start"), "start_button");
    pause_button_ = push_button(this, jobs::Text::tr("Pause"), "pause_button");
    stop_button_ = push_button(this, jobs::Text::tr("Stop"), "stop_button");
    save_report_button_ = push_button(this, jobs::Text::tr("Save report..."), "save_report_button");
    save_report_button_->setEnabled(false);
    start_button_->setDefault(true);
    current_bar_ = new QProgressBar(this);
    current_bar_->setObjectName(QStringLiteral("current_progress"));
    overall_bar_ = new QProgressBar(this);
    overall_bar_->setObjectName(QStringLiteral("overall_progress"));
    auto* current_label = new QLabel(jobs::Text::tr("Current task:"), this);
    auto* overall_label = new QLabel(jobs::Text::tr("All tasks:"), this);

    // Arrangement: banner and links on top, list buttons, the list with the
    // choices on its right, then the batch buttons and the two bars.
    auto* top = new QHBoxLayout;
    top->addWidget(banner_);
    top->addStretch();
    auto* links = new QVBoxLayout;
    links->addWidget(readme_link_);
    links->addWidget(issues_link_);
    links->addWidget(note);
    top->addLayout(links);

    auto* list_buttons = new QHBoxLayout;
    for (QPushButton* button : {add_button_, add_folder_button_, delete_button_, clear_button_, about_button_})
        list_buttons->addWidget(button);
    list_buttons->addStretch();

    auto* choices = new QVBoxLayout;
    auto* small_groups = new QHBoxLayout;
    small_groups->addWidget(standard_box);
    small_groups->addWidget(type_box);
    small_groups->addWidget(aspect_box);
    choices->addLayout(small_groups);
    choices->addWidget(tracks_box);
    choices->addWidget(output_label);
    auto* output_row = new QHBoxLayout;
    output_row->addWidget(output_path_, 1);
    output_row->addWidget(browse_button_);
    choices->addLayout(output_row);
    auto* slots_row = new QHBoxLayout;
    slots_row->addWidget(slots_label);
    slots_row->addWidget(song_slots_);
    slots_row->addStretch();
    choices->addLayout(slots_row);
    choices->addWidget(even_loudness_);
    choices->addWidget(skip_existing_);
    choices->addStretch();

    auto* list_column = new QVBoxLayout;
    list_column->addWidget(list_, 1);
    list_column->addWidget(reading_line_);
    auto* middle = new QHBoxLayout;
    middle->addLayout(list_column, 1);
    middle->addLayout(choices);

    auto* batch_buttons = new QHBoxLayout;
    for (QPushButton* button : {start_button_, pause_button_, stop_button_, save_report_button_})
        batch_buttons->addWidget(button);
    auto* bars = new QGridLayout;
    bars->addWidget(current_label, 0, 0);
    bars->addWidget(current_bar_, 0, 1);
    bars->addWidget(overall_label, 1, 0);
    bars->addWidget(overall_bar_, 1, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addLayout(batch_buttons);
    bottom->addStretch();
    bottom->addLayout(bars);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(list_buttons);
    layout->addLayout(middle, 1);
    layout->addLayout(bottom);

    // Tab order of the original template: choices, path, batch buttons, list,
    // list buttons, links.
    QList<QWidget*> order;
    for (QButtonGroup* group : {video_standard_, encoding_type_, aspect_choice_, track_mapping_})
        for (QAbstractButton* button : group->buttons())
            order << button;
    order << output_path_ << browse_button_ << song_slots_ << even_loudness_ << skip_existing_ << start_button_
          << pause_button_ << stop_button_ << save_report_button_ << list_ << add_button_ << add_folder_button_
          << delete_button_ << clear_button_ << about_button_ << readme_link_ << issues_link_;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(start_button_, &QPushButton::clicked, this, &CCantoraDlg::on_start);
    connect(pause_button_, &QPushButton::clicked, this, &CCantoraDlg::on_pause);
    connect(stop_button_, &QPushButton::clicked, this, &CCantoraDlg::on_stop);
    connect(add_button_, &QPushButton::clicked, this, &CCantoraDlg::on_add);
    connect(add_folder_button_, &QPushButton::clicked, this, &CCantoraDlg::on_add_folder);
    connect(browse_button_, &QPushButton::clicked, this, &CCantoraDlg::on_browse_output);
    connect(save_report_button_, &QPushButton::clicked, this, &CCantoraDlg::on_save_report);
    connect(delete_button_, &QPushButton::clicked, this, &CCantoraDlg::on_delete);
    connect(clear_button_, &QPushButton::clicked, this, &CCantoraDlg::on_clear);
    connect(about_button_, &QPushButton::clicked, this, &CCantoraDlg::on_about);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { show_task_log(row); });
    list_->installEventFilter(this);
}

void CCantoraDlg::OnInitDialog()
{
    // The About item of the window menu: desktops on Linux offer no way to
    // extend the title bar's menu, so it is the dialog's own context menu.
    auto* about = new QAction(jobs::Text::tr("&About Cantora..."), this);
    about->setObjectName(QStringLiteral("about_action"));
    connect(about, &QAction::triggered, this, &CCantoraDlg::on_about);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    // The tooltip has the whole path.
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->setItemDelegateForColumn(kFolderColumn, new ElidingDelegate(Qt::ElideLeft, list_));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const std::unique_ptr<QMenu> menu = task_menu(list_->rowAt(at.y()));
        if (menu)
            menu->exec(list_->viewport()->mapToGlobal(at));
    });
    list_->verticalHeader()->setVisible(false);
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
    list_->horizontalHeader()->setSectionsMovable(true);
    list_->horizontalHeader()->setHighlightSections(false);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Each column fits its heading in either language; the song's name takes
    // the room left.
    const QFontMetrics header_metrics = list_->horizontalHeader()->fontMetrics();
    const QFontMetrics metrics = list_->fontMetrics();
    constexpr int kPadding = 16;
    std::vector<int> widths(kColumnCount, 0);
    for (int column = 0; column < kColumnCount; ++column) {
        list_->setHorizontalHeaderItem(column, new QTableWidgetItem(jobs::Text::tr(kColumns[column])));
        for (const QString& heading : in_both_languages(kColumns[column]))
            widths[column] = std::max(widths[column], header_metrics.horizontalAdvance(heading) + kPadding);
    }
    widths[0] = std::max(widths[0], metrics.horizontalAdvance(QStringLiteral("00000")) + kPadding);
    widths[kFolderColumn] = std::max(widths[kFolderColumn], metrics.averageCharWidth() * 24);
    // The status column fits every status with a percent after it, a
    // converted song's singer, and a swapped song's note.
    jobs::ConversionTask with_singer;
    with_singer.status = jobs::TaskStatus::Done;
    with_singer.vocal_verdict = QStringLiteral("second");
    QStringList statuses{jobs::paused_status_text() + QStringLiteral(" 100%"),
                         row_status_text(with_singer, jobs::task_status_text(with_singer.status))};
    with_singer.swap_tracks = true;
    for (int status = 0; status <= static_cast<int>(jobs::TaskStatus::Skipped); ++status) {
        with_singer.status = static_cast<jobs::TaskStatus>(status);
        statuses << row_status_text(with_singer, jobs::task_status_text(with_singer.status) + QStringLiteral(" 100%"));
    }
    for (const QString& status : statuses)
        widths[kStatusColumn] = std::max(widths[kStatusColumn], metrics.horizontalAdvance(status) + kPadding);
    for (int column = 0; column < kColumnCount; ++column)
        list_->setColumnWidth(column, widths[column]);
    list_->horizontalHeader()->setSectionResizeMode(kSongColumn, QHeaderView::Stretch);
    list_->horizontalHeader()->setMinimumSectionSize(metrics.averageCharWidth() * 4);
    list_->setMinimumSize(340, 220);

    for (QProgressBar* bar : {current_bar_, overall_bar_}) {
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
    }

    jobs::refresh_task_list(tasks_, *this);

    platform::ConversionControl& control = platform::conversion_control();
    control.percent.store(0);
    control.run_state.store(platform::RunState::Running);

    set_buttons(runner_.buttons());

    restore_choices();

    QPixmap banner;
    load_banner(banner);
    banner_->setPixmap(banner);
    banner_->setFixedSize(kBannerWidth, kBannerHeight);

    // FFmpeg 5 registers its formats by itself: nothing to initialise.
}

void CCantoraDlg::restore_choices()
{
    // An operator sets the same choices every day: every one is kept between
    // runs, beside the window's size.
    const QSettings settings;
    output_path_->setText(settings.value(kOutputFolderKey, QDir::homePath()).toString());
    connect(output_path_, &QLineEdit::textChanged, this,
            [](const QString& text) { QSettings().setValue(kOutputFolderKey, text); });
    QButtonGroup* const groups[] = {video_standard_, encoding_type_, aspect_choice_, track_mapping_};
    for (std::size_t i = 0; i < std::size(groups); ++i) {
        QButtonGroup* group = groups[i];
        const char* key = kChoiceKeys[i];
        QAbstractButton* button = group->button(settings.value(key, 0).toInt());
        (button ? button : group->button(0))->setChecked(true);
        connect(group, &QButtonGroup::idToggled, this, [key](int id, bool checked) {
            if (checked)
                QSettings().setValue(key, id);
        });
    }
    const int remembered = settings.value(kSongSlotsKey, jobs::default_song_slots()).toInt();
    song_slots_->setCurrentIndex(std::clamp(remembered, 1, song_slots_->count()) - 1);
    connect(song_slots_, &QComboBox::currentIndexChanged, this,
            [this] { QSettings().setValue(kSongSlotsKey, song_slots_->currentData().toInt()); });
    even_loudness_->setChecked(settings.value(kEvenLoudnessKey, false).toBool());
    connect(even_loudness_, &QCheckBox::toggled, this,
            [](bool checked) { QSettings().setValue(kEvenLoudnessKey, checked); });
    skip_existing_->setChecked(settings.value(kSkipExistingKey, false).toBool());
    connect(skip_existing_, &QCheckBox::toggled, this,
            [](bool checked) { QSettings().setValue(kSkipExistingKey, checked); });

    // At first about fifteen rows show; after that, the size the window had.
    list_->setMinimumHeight(list_->horizontalHeader()->sizeHint().height()
                            + kRowsShownAtFirst * list_->verticalHeader()->defaultSectionSize()
                            + 2 * list_->frameWidth());
    int columns_width = 2 * list_->frameWidth() + list_->fontMetrics().averageCharWidth() * 40;
    for (int column = 0; column < kColumnCount; ++column)
        if (column != kSongColumn)
            columns_width += list_->columnWidth(column);
    list_->setMinimumWidth(columns_width);
    adjustSize();
    list_->setMinimumSize(340, 220);
    const QSize remembered_size = settings.value(kWindowSizeKey).toSize();
    if (remembered_size.isValid())
        resize(remembered_size.expandedTo(minimumSizeHint()));
}

jobs::ConversionSettings CCantoraDlg::read_settings() const
{
    jobs::ConversionSettings settings;
    settings.video_standard = std::max(0, video_standard_->checkedId());
    settings.encoding_type = std::max(0, encoding_type_->checkedId());
    settings.aspect_choice = std::max(0, aspect_choice_->checkedId());
    settings.track_mapping = static_cast<jobs::TrackMapping>(std::max(0, track_mapping_->checkedId()));
    if (even_loudness_->isChecked())
        settings.loudness_target = jobs::kDialogLoudnessTarget;
    settings.skip_existing = skip_existing_->isChecked();
    return settings;
}

void CCantoraDlg::on_start()
{
    if (reading()) {
        // The whole list is what the operator means to convert.
        start_pending_ = true;
        set_buttons(runner_.buttons());
        show_reading();
        return;
    }
    runner_.set_song_slots(song_slots_->currentData().toInt());
    QString path = output_path_->text();
    const jobs::BatchRunner::StartResult started = runner_.start(read_settings(), path, *this);
    if (path != output_path_->text())
        output_path_->setText(path);
    // The worker says so too, but a second click must find Start disabled.
    if (started == jobs::BatchRunner::StartResult::Started)
        set_buttons(runner_.buttons());
}

void CCantoraDlg::on_pause() { runner_.pause(); }

void CCantoraDlg::on_stop() { runner_.stop(); }

void CCantoraDlg::on_add()
{
    const std::optional<QStringList> chosen = choose_files(jobs::FileDialogRequest{});
    if (chosen)
        add_user_paths(*chosen);
}

void CCantoraDlg::on_add_folder()
{
    if (const std::optional<QString> folder = choose_folder(jobs::Text::tr("Add folder")))
        add_user_paths({*folder});
}

void CCantoraDlg::on_browse_output()
{
    if (const std::optional<QString> folder = choose_folder(jobs::Text::tr("Output path")))
        output_path_->setText(*folder);
}

void CCantoraDlg::on_save_report()
{
    std::optional<QString> path;
    if (report_file_chooser_) {
        path = report_file_chooser_();
    } else {
        QFileDialog dialog(this, jobs::Text::tr("Save report"), QString(), jobs::Text::tr("Reports (*.csv)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("csv"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            path = dialog.selectedFiles().constFirst();
    }
    if (!path || path->isEmpty())
        return;
    std::string error;
    if (!jobs::write_batch_report(jobs::narrow_or_empty(*path), tasks_, refused_, runner_.settings(), error)) {
        const QString why = jobs::from_narrow(jobs::shown_text(error));
        QMessageBox box(QMessageBox::Warning, kMessageTitle,
                        jobs::Text::tr("The report could not be written: %1").arg(why), QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("report_error_box"));
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

void CCantoraDlg::add_user_paths(const QStringList& paths)
{
    if (!reading_) {
        reading_ = true;
        rejection_lines_.clear();
        refused_.clear();
    }
    std::vector<std::string> narrow_paths;
    for (const QString& path : paths) {
        const std::optional<std::string> narrow = jobs::to_narrow(path);
        if (!narrow) {
            jobs::ProbeResult cannot_open;
            cannot_open.rejection = jobs::ProbeRejection::CannotOpen;
            refuse(path, cannot_open.reason(), true);
            continue;
        }
        narrow_paths.push_back(*narrow);
    }
    const std::optional<QString> output_folder = jobs::output_folder_from_text(output_path_->text());
    reader_->read(std::move(narrow_paths), output_folder ? jobs::narrow_or_empty(*output_folder) : std::string());
    show_reading();
}

bool CCantoraDlg::reading() const { return reading_; }

void CCantoraDlg::refuse(const QString& path, const QString& reason, bool for_report)
{
    rejection_lines_ << jobs::Text::tr("%1: %2").arg(jobs::shown_text(path), jobs::shown_text(reason));
    if (for_report)
        refused_.push_back({jobs::narrow_or_empty(path), jobs::narrow_or_empty(reason)});
}

void CCantoraDlg::take_read_songs()
{
    if (!reading_)
        return;
    // A slice at a time, so clicks are answered between slices.
    constexpr std::size_t kRowsAtOnce = 16;
    std::vector<ReadSong> songs = reader_->take_ready(kRowsAtOnce);
    for (ReadSong& song : songs) {
        const QString path = jobs::from_narrow(song.path);
        if (!song.result.accepted()) {
            refuse(path, song.result.reason(), true);
            continue;
        }
        // The same file by another way, or twice: converting it twice would
        // only give "song (2).mpg".
        if (!known_songs_.insert(song.identity).second) {
            refuse(path, jobs::Text::tr("already in the list"), false);
            continue;
        }
        jobs::append_task(std::move(*song.result.task), tasks_, *this);
    }
    for (const std::string& folder : reader_->take_unreadable())
        refuse(jobs::from_narrow(folder), jobs::Text::tr("folder cannot be read"), true);
    if (songs.size() == kRowsAtOnce)
        QMetaObject::invokeMethod(this, &CCantoraDlg::take_read_songs, Qt::QueuedConnection);
    if (!reader_->busy())
        finish_reading();
    else
        show_reading();
}

void CCantoraDlg::show_reading()
{
    if (!reading_) {
        reading_line_->setVisible(false);
        return;
    }
    QString text = reader_->searching() && reader_->found() == 0
                       ? jobs::Text::tr("Looking for songs...")
                       : jobs::Text::tr("Reading %1 / %2 songs...").arg(reader_->taken()).arg(reader_->found());
    if (start_pending_)
        text += u' ' + jobs::Text::tr("Conversion starts once every song is read.");
    reading_line_->setText(text);
    reading_line_->setVisible(true);
}

void CCantoraDlg::finish_reading()
{
    if (!reading_)
        return;
    reading_ = false;
    show_reading();
    const QStringList lines = std::exchange(rejection_lines_, {});
    emit songsRead();
    if (std::exchange(start_pending_, false)) {
        set_buttons(runner_.buttons());
        on_start();
    }
    report_rejections(lines);
}

void CCantoraDlg::know_songs_again()
{
    known_songs_.clear();
    for (const jobs::ConversionTask& task : tasks_)
        known_songs_.insert(jobs::song_identity(jobs::narrow_or_empty(task.path)));
}

void CCantoraDlg::report_rejections(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    constexpr qsizetype kShown = 15;
    QString text = jobs::Text::tr("Files not added: %1\n\n").arg(lines.size());
    text += lines.mid(0, kShown).join(u'\n');
    if (lines.size() > kShown)
        text += jobs::Text::tr("\n... and %1 more, see the details.").arg(lines.size() - kShown);
    QMessageBox box(QMessageBox::Warning, kMessageTitle, text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("rejections_box"));
    box.setTextFormat(Qt::PlainText);
    if (lines.size() > kShown)
        box.setDetailedText(lines.join(u'\n'));
    box.exec();
}

void CCantoraDlg::on_delete()
{
    if (runner_.batch_active())
        return;
    const std::size_t before = tasks_.size();
    jobs::delete_task(tasks_, *this, *this);
    if (tasks_.size() != before)
        know_songs_again();
}

void CCantoraDlg::on_clear()
{
    if (runner_.batch_active())
        return;
    jobs::clear_tasks(tasks_, *this, *this);
    if (tasks_.empty()) {
        // Songs still being read would refill the list just emptied.
        reader_->cancel();
        known_songs_.clear();
        start_pending_ = false;
        if (reading_)
            finish_reading();
    }
}

void CCantoraDlg::on_about() { show_about_box(this); }

void CCantoraDlg::show_task_log(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= tasks_.size())
        return;
    const jobs::ConversionTask& task = tasks_[static_cast<std::size_t>(row)];
    if (task.failure_reason.isEmpty() && task.engine_log.isEmpty())
        return;
    show_task_log_dialog(task, this);
}

void CCantoraDlg::show_problem_report()
{
    jobs::ReportedBatch batch;
    batch.ran = batch_ran_;
    if (batch_ran_) {
        batch.settings = runner_.settings();
        batch.song_slots = runner_.song_slots();
    } else {
        batch.settings = read_settings();
        batch.settings.output_folder = jobs::output_folder_from_text(output_path_->text()).value_or(QString());
        batch.song_slots = song_slots_->currentData().toInt();
    }
    const QString report = jobs::problem_report_text(tasks_, batch, jobs::system_facts());
    show_problem_report_dialog(report, this, problem_report_file_chooser_, [this, &batch](const QString& path) {
        return jobs::report_path_conflict(jobs::narrow_or_empty(path), tasks_, refused_, batch.settings);
    });
}

std::unique_ptr<QMenu> CCantoraDlg::task_menu(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= tasks_.size())
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    QAction* swap = menu->addAction(jobs::Text::tr("Swap this song's tracks"));
    swap->setObjectName(QStringLiteral("swap_tracks_action"));
    swap->setCheckable(true);
    const jobs::ConversionTask& task = tasks_[static_cast<std::size_t>(row)];
    swap->setChecked(task.swap_tracks);
    // The worker has built the running batch's vectors already.
    swap->setEnabled(task.audio_stream_count >= 2 && !runner_.batch_active());
    connect(swap, &QAction::triggered, this, [this, row](bool checked) {
        if (runner_.batch_active() || static_cast<std::size_t>(row) >= tasks_.size())
            return;
        tasks_[static_cast<std::size_t>(row)].swap_tracks = checked;
        refresh_task_list();
    });
    return menu;
}

void CCantoraDlg::reject() { confirm_exit(); }

void CCantoraDlg::closeEvent(QCloseEvent* event)
{
    event->ignore();
    confirm_exit();
}

void CCantoraDlg::confirm_exit()
{
    if (exiting_)
        return;
    if (!ask_ok_cancel(jobs::Text::tr("Really exit?"), jobs::MessageIcon::Information))
        return;
    exiting_ = true;
    reader_->cancel();
    start_pending_ = false;
    runner_.request_stop();
    set_buttons(runner_.buttons());
    // Nothing may start while the worker finishes; its calls still arrive.
    setEnabled(false);
    wait_for_worker();
    QDialog::done(QDialog::Rejected);
}

void CCantoraDlg::wait_for_worker()
{
    if (runner_.batch_active()) {
        QEventLoop loop;
        connect(this, &CCantoraDlg::batchFinished, &loop, &QEventLoop::quit);
        // batchFinished can only come from inside the loop: the worker's
        // calls run on this thread.
        if (runner_.batch_active())
            loop.exec();
    }
    runner_.join_finished_worker();
}

void CCantoraDlg::dragEnterEvent(QDragEnterEvent* event)
{
    if (!local_files(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void CCantoraDlg::dropEvent(QDropEvent* event)
{
    const QStringList paths = local_files(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    // The drag source waits for the drop to end; the probe and its message
    // come right after.
    QMetaObject::invokeMethod(this, [this, paths] { add_user_paths(paths); }, Qt::QueuedConnection);
}

bool CCantoraDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_ && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
        on_delete();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CCantoraDlg::hideEvent(QHideEvent* event)
{
    QSettings().setValue(kWindowSizeKey, size());
    QDialog::hideEvent(event);
}

// TaskListView

void CCantoraDlg::clear_rows() { list_->setRowCount(0); }

void CCantoraDlg::append_row(const QStringList& columns)
{
    const int row = list_->rowCount();
    list_->insertRow(row);
    const QString path = columns.value(kPathInRow);
    QStringList texts = columns.mid(0, kPathInRow);
    texts << jobs::file_name_of(path) << folder_of(path) << columns.value(kStatusInRow);
    for (QString& text : texts)
        text = jobs::shown_text(text);
    QString tooltip;
    if (static_cast<std::size_t>(row) < tasks_.size()) {
        const jobs::ConversionTask& task = tasks_[static_cast<std::size_t>(row)];
        texts[kStatusColumn] = row_status_text(task, texts[kStatusColumn]);
        tooltip = jobs::shown_text(task.path) + u'\n'
                  + jobs::Text::tr("Output file: %1").arg(jobs::shown_text(task.output_name));
        if (const QString singer = jobs::singer_track_text(task); !singer.isEmpty())
            tooltip += u'\n' + singer;
        else if (task.vocal_verdict == QLatin1String("unknown"))
            tooltip += u'\n' + jobs::undecided_singer_text(jobs::track_on_singer_side_when_undecided(task));
        if (!task.vocal_finding.isEmpty())
            tooltip += u'\n' + jobs::shown_text(task.vocal_finding);
        if (task.swap_tracks)
            tooltip += u'\n' + jobs::Text::tr("Tracks swapped");
        if (!task.failure_reason.isEmpty())
            tooltip += u'\n' + jobs::shown_text(task.failure_reason);
        tooltip = plain_tooltip(tooltip);
    }
    const QBrush background(row_background(texts.value(kStatusColumn)));
    const QBrush text(Qt::black);
    for (int column = 0; column < kColumnCount; ++column) {
        auto* item = new QTableWidgetItem(texts.value(column));
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        item->setBackground(background);
        item->setForeground(text);
        if (!tooltip.isEmpty())
            item->setToolTip(tooltip);
        list_->setItem(row, column, item);
    }
}

int CCantoraDlg::first_selected_row() const
{
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    int first = -1;
    for (const QModelIndex& index : rows)
        if (first < 0 || index.row() < first)
            first = index.row();
    return first;
}

std::vector<int> CCantoraDlg::selected_rows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CCantoraDlg::invalidate() { list_->viewport()->update(); }

// UserInteraction

std::optional<QStringList> CCantoraDlg::choose_files(const jobs::FileDialogRequest& request)
{
    if (file_chooser_)
        return file_chooser_(request);
    // Linux names are case-sensitive; songs often end in upper case.
    QStringList patterns;
    for (const QString& pattern : request.filter_pattern.split(u';', Qt::SkipEmptyParts))
        patterns << pattern << pattern.toUpper();
    const QString filter
        = jobs::Text::tr("%1 (%2);;All files (*)").arg(request.filter_description, patterns.join(u' '));
    QStringList paths;
    if (request.multiple_selection)
        paths = QFileDialog::getOpenFileNames(this, QString(), QString(), filter);
    else if (const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), filter); !path.isEmpty())
        paths << path;
    if (paths.isEmpty())
        return std::nullopt;
    return paths;
}

std::optional<QString> CCantoraDlg::choose_folder(const QString& title)
{
    if (folder_chooser_)
        return folder_chooser_(title);
    const QString folder = QFileDialog::getExistingDirectory(this, title);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

void CCantoraDlg::show_message(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, kMessageTitle, jobs::shown_lines(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool CCantoraDlg::ask_ok_cancel(const QString& text, jobs::MessageIcon icon)
{
    QMessageBox box(message_icon(icon), kMessageTitle, jobs::shown_lines(text), QMessageBox::Ok | QMessageBox::Cancel,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok;
}

// BatchView

void CCantoraDlg::call_on_owner_thread(const std::function<void()>& fn)
{
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(this, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void CCantoraDlg::set_buttons(const jobs::ButtonStates& buttons)
{
    start_button_->setEnabled(buttons.start && !start_pending_);
    save_report_button_->setEnabled(buttons.start && batch_ran_);
    pause_button_->setEnabled(buttons.pause);
    stop_button_->setEnabled(buttons.stop);
    delete_button_->setEnabled(buttons.edit_list);
    clear_button_->setEnabled(buttons.edit_list);
}

void CCantoraDlg::refresh_task_list()
{
    jobs::refresh_task_list(tasks_, *this, runner_.panel_state() == jobs::ControlPanelState::Paused);
}

void CCantoraDlg::set_progress(int current_percent, int overall_percent)
{
    current_bar_->setValue(platform::bar_position(current_percent));
    overall_bar_->setValue(platform::bar_position(overall_percent));
    emit progressShown(current_percent, overall_percent);
}

void CCantoraDlg::task_started(std::size_t position, const jobs::ConversionTask&)
{
    emit taskStarted(static_cast<int>(position));
}

void CCantoraDlg::task_finished(std::size_t position, const jobs::ConversionTask&, const jobs::TaskOutcome&)
{
    emit taskFinished(static_cast<int>(position));
}

void CCantoraDlg::task_progress(std::size_t position, const jobs::ConversionTask& task)
{
    const int row = static_cast<int>(position);
    if (row >= list_->rowCount())
        return;
    const QString status = row_status_text(
        task, jobs::task_row_status(task, runner_.panel_state() == jobs::ControlPanelState::Paused));
    const QBrush background(row_background(status));
    for (int column = 0; column < kColumnCount; ++column)
        if (QTableWidgetItem* item = list_->item(row, column))
            item->setBackground(background);
    if (QTableWidgetItem* item = list_->item(row, kStatusColumn))
        item->setText(status);
}

void CCantoraDlg::batch_finished()
{
    batch_ran_ = true;
    save_report_button_->setEnabled(true);
    if (!exiting_) {
        const jobs::BatchSummary& summary = runner_.last_batch_summary();
        // Not modal: the operator may already be adding the next songs.
        QString text = jobs::Text::tr("Batch over: %1 converted, %2 cut short, %3 failed")
                           .arg(summary.converted)
                           .arg(summary.cut_short)
                           .arg(summary.failed);
        if (summary.skipped)
            text = jobs::Text::tr("%1, %2 skipped as converted before").arg(text).arg(summary.skipped);
        if (summary.undecided_swapped)
            text = jobs::Text::tr("%1, %2 without the singer's track found: track 1 on the side chosen for the "
                                  "singer, track 2 for the %3 whose tracks were swapped")
                       .arg(text)
                       .arg(summary.undecided)
                       .arg(summary.undecided_swapped);
        else if (summary.undecided)
            text = jobs::Text::tr("%1, %2 without the singer's track found: track 1 on the side chosen for the singer")
                       .arg(text)
                       .arg(summary.undecided);
        auto* box = new QMessageBox(QMessageBox::Information, kMessageTitle, jobs::Text::tr("%1.").arg(text),
                                    QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("batch_summary_box"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
    emit batchFinished();
    // The worker returns right after this call; join it once it has.
    QMetaObject::invokeMethod(this, [this] { runner_.join_finished_worker(); }, Qt::QueuedConnection);
}

}  // namespace cantora::ui
