// A module with nothing but a version resource, for the version query tests.
extern "C" int TesselVersionTestMarker() {
  return 1;
}
