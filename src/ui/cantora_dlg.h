// The main dialog: the task list, the conversion choices, the output path,
// the buttons of the list and of the batch, two progress bars and the banner.
//
// It owns the TaskList and the batch runner; the songs convert in engine
// processes of their own. Every handler runs on the UI thread. The batch
// worker reaches the dialog only through call_on_owner_thread, which
// delivers with a blocking queued call;
// so nothing here waits for the worker without an event loop: the exit
// confirmation and the destructor wait in a local QEventLoop that batchFinished
// quits, and join the worker only after that.
//
// Beyond the buttons: a Failed task keeps its reason and engine log, shown by
// double-clicking its row; files and folders dropped on the window are added
// like Add does. Songs are read off the window's thread (SongReader): rows
// appear one by one in the order the songs were given, a line under the list
// counts them, and the songs refused (unusable, already in the list, in a
// folder that cannot be read) are reported in one message at the end. A Start
// while songs are read waits for the reading to end. Delete and Clear are
// disabled while a batch runs, and so is a row's context menu, which swaps
// one song's tracks. "同时转换" chooses how many songs convert at once (1 up
// to this machine's CPUs, at most 8), "统一音量" brings every song to
// -16 LUFS; they, the other choices, the output folder and the window's size
// are remembered between runs.
#pragma once

#include "jobs/batch/batch_report.h"
#include "jobs/batch/batch_runner.h"
#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/input_probe.h"
#include "jobs/tasks/task_list.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QComboBox;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace cantora::ui {

class SongReader;

// Row background by the status text of column 5; the text is always black.
QColor row_background(const QString& status_text);

class CCantoraDlg : public QDialog,
                    public jobs::TaskListView,
                    public jobs::UserInteraction,
                    public jobs::BatchView {
    Q_OBJECT
public:
    using FileChooser = std::function<std::optional<QStringList>(const jobs::FileDialogRequest&)>;
    using FolderChooser = std::function<std::optional<QString>(const QString& title)>;
    using ReportFileChooser = std::function<std::optional<QString>()>;

    // engine_program: the cantora-engine each song runs in (the one beside
    // this program unless a test says otherwise).
    explicit CCantoraDlg(QWidget* parent = nullptr, std::string engine_program = {});
    ~CCantoraDlg() override;

    // Handlers of the buttons, callable as the buttons call them.
    void on_start();
    void on_pause();
    void on_stop();
    void on_add();
    void on_add_folder();
    void on_browse_output();
    // Asks for a .csv file and writes what became of the last batch's songs,
    // and of the songs refused at the last Add, into it.
    void on_save_report();
    void on_delete();
    void on_clear();
    void on_about();
    // Asks "确实要退出吗?"; on OK stops the batch, waits for the worker and
    // closes the dialog. Esc and the close box come here.
    void confirm_exit();
    // Adds files and folders as Add does once they are chosen (command line,
    // drops); returns at once, the songs read off the window's thread.
    void add_user_paths(const QStringList& paths);
    // Songs are being read.
    bool reading() const;
    // Shows the reason and the engine log of the task in the given row.
    void show_task_log(int row);
    // 问题反馈与建议: the problem report of the list and the last batch (or of
    // the choices as they stand, before any), to copy or save.
    void show_problem_report();
    // The row's context menu: "交换本曲音轨" turns the song's first two
    // tracks round (checked while they are); nothing for no row.
    std::unique_ptr<QMenu> task_menu(int row);

    // Replaces the file-open dialog (tests).
    void set_file_chooser(FileChooser chooser) { file_chooser_ = std::move(chooser); }
    void set_folder_chooser(FolderChooser chooser) { folder_chooser_ = std::move(chooser); }
    void set_report_file_chooser(ReportFileChooser chooser) { report_file_chooser_ = std::move(chooser); }
    void set_problem_report_file_chooser(ReportFileChooser chooser)
    {
        problem_report_file_chooser_ = std::move(chooser);
    }

    const jobs::TaskList& tasks() const { return tasks_; }
    jobs::BatchRunner& runner() { return runner_; }
    QTableWidget* task_list_view() const { return list_; }
    QProgressBar* current_bar() const { return current_bar_; }
    QProgressBar* overall_bar() const { return overall_bar_; }
    QLineEdit* output_path_edit() const { return output_path_; }
    QPushButton* start_button() const { return start_button_; }
    QPushButton* pause_button() const { return pause_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    QPushButton* delete_button() const { return delete_button_; }
    QPushButton* clear_button() const { return clear_button_; }
    QComboBox* song_slots_choice() const { return song_slots_; }
    QCheckBox* even_loudness_choice() const { return even_loudness_; }
    QCheckBox* skip_existing_choice() const { return skip_existing_; }
    QPushButton* save_report_button() const { return save_report_button_; }
    QLabel* reading_line() const { return reading_line_; }

    // TaskListView
    void clear_rows() override;
    void append_row(const QStringList& columns) override;
    int first_selected_row() const override;
    std::vector<int> selected_rows() const override;
    void invalidate() override;

    // UserInteraction
    std::optional<QStringList> choose_files(const jobs::FileDialogRequest& request) override;
    std::optional<QString> choose_folder(const QString& title) override;
    void show_message(const QString& text) override;
    bool ask_ok_cancel(const QString& text, jobs::MessageIcon icon) override;

    // BatchView
    void call_on_owner_thread(const std::function<void()>& fn) override;
    void set_buttons(const jobs::ButtonStates& buttons) override;
    void refresh_task_list() override;
    void set_progress(int current_percent, int overall_percent) override;
    void task_started(std::size_t position, const jobs::ConversionTask& task) override;
    void task_finished(std::size_t position, const jobs::ConversionTask& task,
                       const jobs::TaskOutcome& outcome) override;
    void task_progress(std::size_t position, const jobs::ConversionTask& task) override;
    void batch_finished() override;

signals:
    void progressShown(int current_percent, int overall_percent);
    void taskStarted(int position);
    void taskFinished(int position);
    void batchFinished();
    // Every song given so far was read and its row added, or refused.
    void songsRead();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The Delete key on the list is the Delete button.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void create_controls();
    void OnInitDialog();
    jobs::ConversionSettings read_settings() const;
    void restore_choices();
    void wait_for_worker();
    void take_read_songs();
    void finish_reading();
    void show_reading();
    void report_rejections(const QStringList& lines);
    void refuse(const QString& path, const QString& reason, bool for_report);
    void know_songs_again();

    jobs::TaskList tasks_;
    jobs::BatchRunner runner_;
    FileChooser file_chooser_;
    FolderChooser folder_chooser_;
    ReportFileChooser report_file_chooser_;
    ReportFileChooser problem_report_file_chooser_;
    bool exiting_ = false;

    std::unique_ptr<SongReader> reader_;
    bool reading_ = false;
    bool start_pending_ = false;
    bool batch_ran_ = false;  // a report has something to say
    // jobs::song_identity of every task of the list.
    std::unordered_set<std::string> known_songs_;
    // The reading's refusals, for its message; the last Add's, for the report.
    QStringList rejection_lines_;
    std::vector<jobs::RefusedSong> refused_;

    QTableWidget* list_ = nullptr;
    QProgressBar* current_bar_ = nullptr;
    QProgressBar* overall_bar_ = nullptr;
    QButtonGroup* video_standard_ = nullptr;
    QButtonGroup* encoding_type_ = nullptr;
    QButtonGroup* aspect_choice_ = nullptr;
    QButtonGroup* track_mapping_ = nullptr;
    QLineEdit* output_path_ = nullptr;
    QComboBox* song_slots_ = nullptr;
    QCheckBox* even_loudness_ = nullptr;
    QCheckBox* skip_existing_ = nullptr;
    QLabel* reading_line_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* save_report_button_ = nullptr;
    QPushButton* add_folder_button_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* pause_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* add_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPushButton* about_button_ = nullptr;
    QLabel* banner_ = nullptr;
    QLabel* readme_link_ = nullptr;
    QLabel* issues_link_ = nullptr;
};

}  // namespace cantora::ui
