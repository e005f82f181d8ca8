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
// double-clicking its row; files the probe rejects are reported in one
// message with their reasons; files dropped on the window are added like Add
// does; Delete and Clear are disabled while a batch runs, and so is a row's
// context menu, which swaps one song's tracks. "同时转换" chooses
// how many songs convert at once (1 up to this machine's CPUs, at most 8),
// and "统一音量" brings every song to -16 LUFS; both remembered between runs.
#pragma once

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

// Row background by the status text of column 5; the text is always black.
QColor row_background(const QString& status_text);

class CCantoraDlg : public QDialog,
                    public jobs::TaskListView,
                    public jobs::UserInteraction,
                    public jobs::BatchView {
    Q_OBJECT
public:
    using FileChooser = std::function<std::optional<QStringList>(const jobs::FileDialogRequest&)>;

    // engine_program: the cantora-engine each song runs in (the one beside
    // this program unless a test says otherwise).
    explicit CCantoraDlg(QWidget* parent = nullptr, std::string engine_program = {});
    ~CCantoraDlg() override;

    // Handlers of the buttons, callable as the buttons call them.
    void on_start();
    void on_pause();
    void on_stop();
    void on_add();
    void on_delete();
    void on_clear();
    void on_about();
    // Asks "确实要退出吗?"; on OK stops the batch, waits for the worker and
    // closes the dialog. Esc and the close box come here.
    void confirm_exit();
    // Adds files as Add does once they are chosen (command line, drops) and
    // reports the rejected ones in one message.
    void add_user_paths(const QStringList& paths);
    // Shows the reason and the engine log of the task in the given row.
    void show_task_log(int row);
    // The row's context menu: "交换本曲音轨" turns the song's first two
    // tracks round (checked while they are); nothing for no row.
    std::unique_ptr<QMenu> task_menu(int row);

    // Replaces the file-open dialog (tests).
    void set_file_chooser(FileChooser chooser) { file_chooser_ = std::move(chooser); }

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

    // TaskListView
    void clear_rows() override;
    void append_row(const QStringList& columns) override;
    int first_selected_row() const override;
    void invalidate() override;

    // UserInteraction
    std::optional<QStringList> choose_files(const jobs::FileDialogRequest& request) override;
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

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void create_controls();
    void OnInitDialog();
    jobs::ConversionSettings read_settings() const;
    void wait_for_worker();
    void report_rejections(const QStringList& paths, const std::vector<jobs::ProbeResult>& results);

    jobs::TaskList tasks_;
    jobs::BatchRunner runner_;
    FileChooser file_chooser_;
    bool exiting_ = false;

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
