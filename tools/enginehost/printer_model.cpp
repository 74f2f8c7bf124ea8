#include "enginehost/printer_model.h"

#include "enginehost/escpos.h"

namespace enginehost {

namespace {

using namespace escpos;

// Commands up to this long are read whole before acting; longer ones (images,
// 2D-code data) are acted on by their header and their data stepped over.
constexpr size_t longest_read_whole = 64;

constexpr uint8_t status_fixed_bits = 0x12;  // DLE EOT replies: bits 1 and 4 always set
constexpr uint8_t asb_fixed_bits = 0x10;     // first ASB byte: bit 4 always set

// GS a n categories.
constexpr uint8_t asb_drawer = 0x01;
constexpr uint8_t asb_online = 0x02;
constexpr uint8_t asb_error = 0x04;
constexpr uint8_t asb_paper = 0x08;

uint8_t bit_if(bool on, uint8_t bits) { return on ? bits : 0; }

// The ASB categories in which two states differ.
uint8_t changed_categories(const PrinterState &a, const PrinterState &b) {
  bool offline_a = a.cover_open || a.paper_out || a.cutter_error;
  bool offline_b = b.cover_open || b.paper_out || b.cutter_error;
  return bit_if(a.drawer_open != b.drawer_open, asb_drawer) |
         bit_if(offline_a != offline_b || a.cover_open != b.cover_open, asb_online) |
         bit_if(a.cutter_error != b.cutter_error, asb_error) |
         bit_if(a.paper_near_end != b.paper_near_end || a.paper_out != b.paper_out, asb_paper);
}

}  // namespace

void PrinterModel::set_state(const PrinterState &state) {
  uint8_t changed = changed_categories(state_, state);
  state_ = state;
  if (changed & asb_mask_) answer(asb_block());
}

uint8_t PrinterModel::dle_eot_status(int n) const {
  switch (n) {
    case 1:  // printer
      return status_fixed_bits | bit_if(state_.drawer_open, 0x04) | bit_if(offline(), 0x08);
    case 2:  // offline cause
      return status_fixed_bits | bit_if(state_.cover_open, 0x04) | bit_if(state_.paper_out, 0x20) |
             bit_if(state_.cutter_error, 0x40);
    case 3:  // error cause
      return status_fixed_bits | bit_if(state_.cutter_error, 0x08);
    case 4:  // roll paper sensors
      return status_fixed_bits | bit_if(state_.paper_near_end, 0x0C) | bit_if(state_.paper_out, 0x60);
    default:
      return 0;
  }
}

uint8_t PrinterModel::gs_r_status(int n) const {
  switch (n) {
    case 1: case 49:  // paper sensors
      return bit_if(state_.paper_near_end, 0x03) | bit_if(state_.paper_out, 0x0C);
    case 2: case 50:  // drawer connector pin 3
      return bit_if(state_.drawer_open, 0x01);
    default:
      return 0;
  }
}

std::string PrinterModel::asb_block() const {
  return {static_cast<char>(asb_fixed_bits | bit_if(state_.drawer_open, 0x04) | bit_if(offline(), 0x08) |
                            bit_if(state_.cover_open, 0x20)),
          static_cast<char>(bit_if(state_.cutter_error, 0x08)),
          static_cast<char>(bit_if(state_.paper_near_end, 0x03) | bit_if(state_.paper_out, 0x0C)), '\0'};
}

void PrinterModel::take(uint8_t byte, uint32_t now) {
  now_ = now;
  if (data_left_) {
    --data_left_;
    return;
  }
  command_.push_back(static_cast<char>(byte));
  size_t length = escpos_command_length(command_);
  if (length == 0) return;
  if (length > command_.size()) {
    if (length <= longest_read_whole) return;
    data_left_ = length - command_.size();
  }
  act(command_);
  command_.clear();
}

void PrinterModel::act(std::string_view command) {
  auto c = [&](size_t i) { return static_cast<uint8_t>(command[i]); };
  if (command.size() < 3) return;
  if (c(0) == DLE && c(1) == EOT && c(2) >= 1 && c(2) <= 4) {
    polls_.push_back({now_, std::string(command)});
    answer(std::string(1, static_cast<char>(dle_eot_status(c(2)))));
  } else if (c(0) == GS && c(1) == 'r' && (c(2) == 1 || c(2) == 2 || c(2) == 49 || c(2) == 50)) {
    polls_.push_back({now_, std::string(command)});
    answer(std::string(1, static_cast<char>(gs_r_status(c(2)))));
  } else if (c(0) == GS && c(1) == 'a') {
    asb_mask_ = c(2);
    if (asb_mask_) answer(asb_block());  // enabling ASB reports the present state once
  } else if (c(0) == ESC && c(1) == 'p') {
    PrinterState opened = state_;
    opened.drawer_open = true;
    set_state(opened);
  }
}

void PrinterModel::answer(std::string bytes) {
  if (settings_.never_answer) return;
  queued_.push_back({now_ + settings_.reply_delay_ms, std::move(bytes)});
}

std::string PrinterModel::replies_due(uint32_t now) {
  now_ = now;
  std::string due;
  while (!queued_.empty() && static_cast<int32_t>(now - queued_.front().due) >= 0) {
    replies_.push_back({now, queued_.front().bytes});
    due += queued_.front().bytes;
    queued_.pop_front();
  }
  return due;
}

}  // namespace enginehost
