// sensor_setup: writes ./configs/configuration/configuration.ini from the
// depth sensors on the USB bus. Exit status 0 when the table was written.
#include "sensor_setup/sensor_setup.h"

int main() {
  zembra::sensor_setup::setup_logging();
  return zembra::sensor_setup::run();
}
