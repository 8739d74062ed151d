// Modal message boxes: Windows' MessageBoxW flags and answers over a
// GtkMessageDialog run in a nested main loop.
#include "framework/gtk/backend_gtk.h"
#include "framework/gtk/window_gtk.h"

namespace framework::gtk {

namespace {

// Only the 0xF0 digit picks the icon, so button and default-button bits may be set alongside:
// flags of 0x24 mask to 0x20 and give the question icon.
GtkMessageType message_type(uint32_t flags) {
  switch (flags & 0xF0u) {
    case mb::ICONERROR:
      return GTK_MESSAGE_ERROR;
    case mb::ICONWARNING:
      return GTK_MESSAGE_WARNING;
    case mb::ICONINFORMATION:
      return GTK_MESSAGE_INFO;
    case 0x20u:  // MB_ICONQUESTION
      return GTK_MESSAGE_QUESTION;
    default:
      return GTK_MESSAGE_OTHER;
  }
}

}  // namespace

uint32_t run_message_box(const Shared&, WindowBackend* owner, const std::string& title,
                         const std::string& text, uint32_t flags) {
  GtkWindow* parent = nullptr;
  // A null owner, or one that is not a GtkWindowBackend, leaves parent null; the box is then
  // centred on the screen.
  if (auto* window = dynamic_cast<GtkWindowBackend*>(owner)) parent = window->gtk_window();

  const bool yes_no = (flags & 0xFu) == mb::YESNO;
  // The text goes through "%s" because GTK expects a printf format here, and a percent sign in the
  // message would otherwise be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(flags),
      yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
  if (!dialog) return 0;
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if (flags & mb::TOPMOST) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (yes_no)
    gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                    (flags & 0xF00u) == mb::DEFBUTTON2 ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
  else
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_present(GTK_WINDOW(dialog));

  // Blocks in a nested main loop, so other GTK callbacks can run before this returns. The dialog
  // outlives its run and must be destroyed explicitly.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  switch (response) {
    case GTK_RESPONSE_YES:
      return mb::IDYES;
    case GTK_RESPONSE_NO:
      return mb::IDNO;
    case GTK_RESPONSE_OK:
      return mb::IDOK;
    // Closing the box or pressing Escape lands here, even when it only had an OK button.
    default:
      return mb::IDCANCEL;  // closed without an answer
  }
}

}  // namespace framework::gtk
