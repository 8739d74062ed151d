// The yardstick for the launcher's start-up and idle figures: a plain GTK 3 +
// WebKitGTK 4.1 window of the launcher's size that loads one page and does
// nothing else. It draws the way the launcher's web views do: without GPU
// compositing where no GPU render device can be opened, and without the
// back-forward cache. Usage: bare_window URL
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static gboolean render_device_present(void) {
  DIR* dri = opendir("/dev/dri");
  if (!dri) return FALSE;
  gboolean found = FALSE;
  struct dirent* entry;
  while (!found && (entry = readdir(dri))) {
    if (strncmp(entry->d_name, "renderD", 7) != 0) continue;
    char path[300];
    snprintf(path, sizeof path, "/dev/dri/%s", entry->d_name);
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      found = TRUE;
    }
  }
  closedir(dri);
  return found;
}

static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  gtk_main_quit();
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!render_device_present())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
