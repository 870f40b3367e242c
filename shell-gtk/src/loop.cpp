/*
 * Runs the GTK main loop and carries work onto its thread. `open_display` must succeed first,
 * since it records the thread that `on_gtk_thread` compares with. Posted tasks live on the heap,
 * run once and are freed by `delete_task`.
 */
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "impl.hpp"

namespace qvr::shell::gtk {
namespace {

std::atomic<std::thread::id> gtk_thread{};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool open_display() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gtk_thread = std::this_thread::get_id();
  return true;
}

bool on_gtk_thread() { return gtk_thread.load() == std::this_thread::get_id(); }

void post_to_gtk(std::function<void()> task) {
  // Runs the task before returning if the caller owns the default context; otherwise it is queued
  // there.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                             delete_task);
}

void post_to_gtk_later(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

void run_loop() { gtk_main(); }

void quit_loop() {
  post_to_gtk([] {
    // Quitting with no main loop running would be an error in GTK, hence the level check.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void run_message_dialog(const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void wake_loop() { g_main_context_wakeup(nullptr); }

void turn_loop_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace qvr::shell::gtk
