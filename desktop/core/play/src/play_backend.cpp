#include "tarvel/play/play_backend.hpp"
