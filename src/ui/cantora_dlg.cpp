#include "ui/cantora_dlg.h"

#include "jobs/base/cpu_count.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "jobs/songs/song_analysis.h"
#include "platform/conversion_control.h"
#include "platform/progress_percent.h"
#include "ui/about_dlg.h"
#include "ui/banner.h"
#include "ui/project_links.h"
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
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace cantora::ui {

namespace {

const QString kMessageTitle = QStringLiteral("Cantora");

struct ColumnHeading {
    const char* text;  // translated when shown
    int width;
};
constexpr ColumnHeading kColumns[jobs::TASK_LIST_COLUMN_COUNT] = {
    {"#", 40},
    {QT_TRANSLATE_NOOP("cantora::jobs::Text", "Video streams"), 50},
    {QT_TRANSLATE_NOOP("cantora::jobs::Text", "Audio streams"), 50},
    {QT_TRANSLATE_NOOP("cantora::jobs::Text", "Aspect ratio"), 60},
    {QT_TRANSLATE_NOOP("cantora::jobs::Text", "Path"), 70},
    {QT_TRANSLATE_NOOP("cantora::jobs::Text", "Status"), 60},
};
constexpr int kStatusColumn = 5;
constexpr char kSongSlotsKey[] = "song_slots";
constexpr char kEvenLoudnessKey[] = "even_loudness";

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
// its status ("已完成 · 原唱：音轨 2"); any other row keeps its status.
QString row_status_text(const jobs::ConversionTask& task, const QString& status)
{
    const QString singer = jobs::singer_track_text(task);
    if (task.status != jobs::TaskStatus::Done || singer.isEmpty())
        return status;
    return QStringLiteral("%1 · %2").arg(status, singer);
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
    : QDialog(parent), runner_(tasks_, *this, platform::conversion_control(), std::move(engine_program))
{
    setWindowTitle(jobs::Text::tr("Song Converter (Quorvel Software)"));
    setWindowIcon(program_icon());
    setObjectName(QStringLiteral("cantora_dialog"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setAcceptDrops(true);
    create_controls();
    OnInitDialog();
}

CCantoraDlg::~CCantoraDlg()
{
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
        connect(link, &QLabel::linkActivated, this, [this](const QString& href) { open_project_link(href, this); });
    }
    auto* note = new QLabel(jobs::Text::tr("This program converts to DVD and VCD only"), this);
    note->setObjectName(QStringLiteral("format_note"));

    // The list buttons.
    add_button_ = push_button(this, jobs::Text::tr("Add"), "add_button");
    delete_button_ = push_button(this, jobs::Text::tr("Delete"), "delete_button");
    clear_button_ = push_button(this, jobs::Text::tr("Clear"), "clear_button");
    about_button_ = push_button(this, jobs::Text::tr("About"), "about_button");

    list_ = new QTableWidget(0, jobs::TASK_LIST_COLUMN_COUNT, this);
    list_->setObjectName(QStringLiteral("task_list"));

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
    auto* slots_label = new QLabel(jobs::Text::tr("Convert at once:"), this);
    song_slots_ = new QComboBox(this);
    song_slots_->setObjectName(QStringLiteral("song_slots"));
    for (int count = 1; count <= jobs::default_song_slots(); ++count)
        song_slots_->addItem(QString::number(count), count);
    slots_label->setBuddy(song_slots_);
    even_loudness_ = new QCheckBox(jobs::Text::tr("Even loudness"), this);
    even_loudness_->setObjectName(QStringLiteral("even_loudness"));

    // The batch.
    start_button_ = push_button(this, jobs::Text::tr("Start"), "start_button");
    pause_button_ = push_button(this, jobs::Text::tr("Pause"), "pause_button");
    stop_button_ = push_button(this, jobs::Text::tr("Stop"), "stop_button");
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
    for (QPushButton* button : {add_button_, delete_button_, clear_button_, about_button_})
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
    choices->addWidget(output_path_);
    auto* slots_row = new QHBoxLayout;
    slots_row->addWidget(slots_label);
    slots_row->addWidget(song_slots_);
    slots_row->addStretch();
    choices->addLayout(slots_row);
    choices->addWidget(even_loudness_);
    choices->addStretch();

    auto* middle = new QHBoxLayout;
    middle->addWidget(list_, 1);
    middle->addLayout(choices);

    auto* batch_buttons = new QHBoxLayout;
    for (QPushButton* button : {start_button_, pause_button_, stop_button_})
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
    order << output_path_ << song_slots_ << even_loudness_ << start_button_ << pause_button_ << stop_button_ << list_
          << add_button_ << delete_button_ << clear_button_ << about_button_ << readme_link_ << issues_link_;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(start_button_, &QPushButton::clicked, this, &CCantoraDlg::on_start);
    connect(pause_button_, &QPushButton::clicked, this, &CCantoraDlg::on_pause);
    connect(stop_button_, &QPushButton::clicked, this, &CCantoraDlg::on_stop);
    connect(add_button_, &QPushButton::clicked, this, &CCantoraDlg::on_add);
    connect(delete_button_, &QPushButton::clicked, this, &CCantoraDlg::on_delete);
    connect(clear_button_, &QPushButton::clicked, this, &CCantoraDlg::on_clear);
    connect(about_button_, &QPushButton::clicked, this, &CCantoraDlg::on_about);
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { show_task_log(row); });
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

    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    // A long path shows its end, the song's name; the tooltip has it whole.
    list_->setTextElideMode(Qt::ElideLeft);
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
    for (int column = 0; column < jobs::TASK_LIST_COLUMN_COUNT; ++column) {
        list_->setHorizontalHeaderItem(column, new QTableWidgetItem(jobs::Text::tr(kColumns[column].text)));
        list_->setColumnWidth(column, kColumns[column].width);
    }
    // Wide enough for a running song's percent beside its status, and for
    // the singer's track beside a converted song's.
    jobs::ConversionTask with_singer;
    with_singer.status = jobs::TaskStatus::Done;
    with_singer.vocal_verdict = QStringLiteral("second");
    const QString widest[] = {jobs::paused_status_text() + QStringLiteral(" 100%"),
                              row_status_text(with_singer, jobs::task_status_text(with_singer.status))};
    int status_width = 0;
    for (const QString& status : widest)
        status_width = std::max(status_width, list_->fontMetrics().horizontalAdvance(status) + 12);
    list_->setColumnWidth(kStatusColumn, std::max(kColumns[kStatusColumn].width, status_width));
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

    output_path_->setText(QDir::homePath());
    for (QButtonGroup* group : {video_standard_, encoding_type_, aspect_choice_, track_mapping_})
        group->button(0)->setChecked(true);
    // The choices kept between runs: how many songs this machine takes at
    // once, and whether loudness is evened.
    const int remembered = QSettings().value(kSongSlotsKey, jobs::default_song_slots()).toInt();
    song_slots_->setCurrentIndex(std::clamp(remembered, 1, song_slots_->count()) - 1);
    connect(song_slots_, &QComboBox::currentIndexChanged, this,
            [this] { QSettings().setValue(kSongSlotsKey, song_slots_->currentData().toInt()); });
    even_loudness_->setChecked(QSettings().value(kEvenLoudnessKey, false).toBool());
    connect(even_loudness_, &QCheckBox::toggled, this,
            [](bool checked) { QSettings().setValue(kEvenLoudnessKey, checked); });

    QPixmap banner;
    load_banner(banner);
    banner_->setPixmap(banner);
    banner_->setFixedSize(kBannerWidth, kBannerHeight);

    // FFmpeg 5 registers its formats by itself: nothing to initialise.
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
    return settings;
}

void CCantoraDlg::on_start()
{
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

void CCantoraDlg::add_user_paths(const QStringList& paths)
{
    report_rejections(paths, jobs::add_paths(paths, tasks_, *this));
}

void CCantoraDlg::report_rejections(const QStringList& paths, const std::vector<jobs::ProbeResult>& results)
{
    QStringList lines;
    for (std::size_t i = 0; i < results.size() && i < static_cast<std::size_t>(paths.size()); ++i)
        if (!results[i].accepted())
            lines << jobs::Text::tr("%1: %2").arg(paths[static_cast<qsizetype>(i)], results[i].reason());
    if (lines.isEmpty())
        return;
    constexpr qsizetype kShown = 15;
    QString text = jobs::Text::tr("Files not added: %1\n\n").arg(lines.size());
    text += lines.mid(0, kShown).join(u'\n');
    if (lines.size() > kShown)
        text += jobs::Text::tr("\n... and %1 more, see the details.").arg(lines.size() - kShown);
    QMessageBox box(QMessageBox::Warning, kMessageTitle, text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("rejections_box"));
    if (lines.size() > kShown)
        box.setDetailedText(lines.join(u'\n'));
    box.exec();
}

void CCantoraDlg::on_delete()
{
    if (runner_.batch_active())
        return;
    jobs::delete_task(tasks_, *this, *this);
}

void CCantoraDlg::on_clear()
{
    if (runner_.batch_active())
        return;
    jobs::clear_tasks(tasks_, *this, *this);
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

// TaskListView

void CCantoraDlg::clear_rows() { list_->setRowCount(0); }

void CCantoraDlg::append_row(const QStringList& columns)
{
    const int row = list_->rowCount();
    list_->insertRow(row);
    QStringList texts = columns;
    QString tooltip;
    if (static_cast<std::size_t>(row) < tasks_.size() && kStatusColumn < texts.size()) {
        const jobs::ConversionTask& task = tasks_[static_cast<std::size_t>(row)];
        texts[kStatusColumn] = row_status_text(task, texts[kStatusColumn]);
        tooltip = task.path + u'\n' + jobs::Text::tr("Output file: %1").arg(task.output_name);
        if (const QString singer = jobs::singer_track_text(task); !singer.isEmpty())
            tooltip += u'\n' + singer;
        else if (task.vocal_verdict == QLatin1String("unknown"))
            tooltip += u'\n' + jobs::undecided_singer_text(jobs::track_on_singer_side_when_undecided(task));
        if (!task.vocal_finding.isEmpty())
            tooltip += u'\n' + task.vocal_finding;
        if (task.swap_tracks)
            tooltip += u'\n' + jobs::Text::tr("Tracks swapped");
        if (!task.failure_reason.isEmpty())
            tooltip += u'\n' + task.failure_reason;
    }
    const QBrush background(row_background(texts.value(kStatusColumn)));
    const QBrush text(Qt::black);
    for (int column = 0; column < jobs::TASK_LIST_COLUMN_COUNT; ++column) {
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

void CCantoraDlg::show_message(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, kMessageTitle, text, QMessageBox::Ok, this);
    box.exec();
}

bool CCantoraDlg::ask_ok_cancel(const QString& text, jobs::MessageIcon icon)
{
    QMessageBox box(message_icon(icon), kMessageTitle, text, QMessageBox::Ok | QMessageBox::Cancel, this);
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
    start_button_->setEnabled(buttons.start);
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
    const QString status =
        jobs::task_row_status(task, runner_.panel_state() == jobs::ControlPanelState::Paused);
    const QBrush background(row_background(status));
    for (int column = 0; column < jobs::TASK_LIST_COLUMN_COUNT; ++column)
        if (QTableWidgetItem* item = list_->item(row, column))
            item->setBackground(background);
    if (QTableWidgetItem* item = list_->item(row, kStatusColumn))
        item->setText(status);
}

void CCantoraDlg::batch_finished()
{
    if (!exiting_) {
        const jobs::BatchSummary& summary = runner_.last_batch_summary();
        // Not modal: the operator may already be adding the next songs.
        QString text = jobs::Text::tr("Batch over: %1 converted, %2 cut short, %3 failed")
                           .arg(summary.converted)
                           .arg(summary.cut_short)
                           .arg(summary.failed);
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
