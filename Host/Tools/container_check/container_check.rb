#!/usr/bin/env ruby
# frozen_string_literal: true

# container_check.rb: checks the containers of one user and reports, for each, its name, schema
# version, ACL size and the problems found (missing or unreadable metadata, a missing "Data" folder,
# items not owned by the user).
#
#   container_check.rb [--for-user NAME] (--stdout | REPORT_FILE)
#
# The walk follows no link the user may have put in the home or the containers: every folder and
# file is reached from its parent's descriptor, metadata is read only from a regular file of bounded
# size, and no error text quotes a file.
#
# Without --for-user it checks the invoking user: SUDO_USER when run as root through sudo, else the
# current user, whose home is $HOME when that is set. Exit status: 0 when the report was written
# (whatever it found), 1 when the user or the report file is a problem, 64 for a usage error.

require 'etc'
require 'rexml/document'

USAGE = 'usage: container_check.rb [--for-user NAME] (--stdout | REPORT_FILE)'
MAX_LISTED_ITEMS = 10
# The store reads no metadata larger than this (kMaxMetadataSize, Host/Linux/Containers/ContainerMetadata.h).
MAX_METADATA_BYTES = 64 << 20
# Folders below this many levels of a container are not looked into (each level holds a descriptor).
MAX_DEPTH = 256
# Property-list containers nested deeper than this are refused, as the store's readers refuse them
# (kMaxNestingDepth, Host/PropertyList/PropertyList.h), instead of recursing further.
MAX_NESTING = 512
OPEN_FLAGS = File::RDONLY | File::NOFOLLOW | File::NONBLOCK | File::NOCTTY

def usage_error(message = nil)
  warn "container_check.rb: #{message}" if message
  warn USAGE
  exit 64
end

def fail_with(message)
  warn "container_check.rb: #{message}"
  exit 1
end

# The reason a metadata file is no container's, in words of this script: it never quotes the file.
class MetadataError < StandardError; end

# An item met where the walk needs a folder or a regular file: a link (never followed) or another kind.
class WrongKind < StandardError; end

# A name or path of the user's put into a line of the report, escaped as the event log escapes it
# (escapeLineText, Host/Foundation/LineEscape.h) so that it can neither end its line early and forge
# another, nor move a terminal's cursor, nor make the report invalid UTF-8: a backslash becomes
# "\\", a line feed, carriage return and tab "\n", "\r" and "\t", every other control character
# (C0, DEL, C1) and every byte that is not part of valid UTF-8 "\xHH". Other text stays as it is.
def escape_line_text(text)
  text = text.dup.force_encoding(Encoding::UTF_8)
  return text if text.valid_encoding? && text !~ /[\x00-\x1f\x7f\u0080-\u009f\\]/

  out = +''
  text.each_char do |char|
    code = char.valid_encoding? ? char.ord : nil
    if code.nil? || code < 0x20 && !"\n\r\t".include?(char) || code == 0x7f || (0x80..0x9f).cover?(code)
      char.each_byte { |byte| out << format('\\x%02x', byte) }
    else
      out << { '\\' => '\\\\', "\n" => '\\n', "\r" => '\\r', "\t" => '\\t' }.fetch(char, char)
    end
  end
  out
end

# The system's text for an errno, without the path Ruby adds to it.
def reason(error)
  SystemCallError.new(nil, error.errno).message
end

# The entry name of the open folder: the kernel resolves /proc/self/fd/N to that very folder, so the
# name is looked up in it as openat(N, name) would, and no link on the way can lead elsewhere.
def beneath(folder, name = nil)
  name ? "/proc/self/fd/#{folder.fileno}/#{name}" : "/proc/self/fd/#{folder.fileno}"
end

ITEM_KINDS = { 'fifo' => 'pipe', 'characterSpecial' => 'device', 'blockSpecial' => 'device', 'socket' => 'socket',
               'file' => 'file', 'directory' => 'folder' }.freeze

def kind_of_item(stat, wanted)
  return 'a symbolic link, which is not followed' if stat.symlink?

  "not a #{wanted == :directory ? 'folder' : 'regular file'} (a #{ITEM_KINDS.fetch(stat.ftype, stat.ftype)})"
end

# Opens entry name of folder as wanted (:directory or :file) without following a link and without
# blocking on a pipe or device: the item is examined first, then checked again on the descriptor.
def open_entry(folder, name, wanted)
  seen = File.lstat(beneath(folder, name))
  good = wanted == :directory ? seen.directory? : seen.file?
  raise WrongKind, kind_of_item(seen, wanted) unless good

  file = File.new(beneath(folder, name), OPEN_FLAGS)
  opened = file.stat
  unless opened.dev == seen.dev && opened.ino == seen.ino
    file.close
    raise WrongKind, 'changed while it was checked'
  end
  file
rescue Errno::ELOOP
  raise WrongKind, 'a symbolic link, which is not followed'
end

def integer_text(text)
  raise MetadataError, 'an <integer> holds no integer' unless text =~ /\A\s*[+-]?\d+\s*\z/

  Integer(text.strip, 10)
end

def real_text(text)
  Float(text.strip)
rescue ArgumentError
  raise MetadataError, 'a <real> holds no number'
end

# The value of a property-list element as a Ruby value (only what the metadata uses); depth counts
# the containers it lies in.
def plist_value(element, depth)
  case element.name
  when 'string', 'data', 'date' then element.text.to_s
  when 'integer' then integer_text(element.text.to_s)
  when 'real' then real_text(element.text.to_s)
  when 'true' then true
  when 'false' then false
  when 'array'
    raise MetadataError, "it nests containers deeper than #{MAX_NESTING} levels" if depth >= MAX_NESTING

    element.elements.map { |child| plist_value(child, depth + 1) }
  when 'dict' then plist_dictionary(element, depth)
  else raise MetadataError, 'it holds an element that is no property-list value'
  end
end

def plist_dictionary(dict, depth)
  raise MetadataError, "it nests containers deeper than #{MAX_NESTING} levels" if depth >= MAX_NESTING

  result = {}
  children = dict.elements.to_a
  raise MetadataError, 'a dictionary has a key without a value' if children.size.odd?

  children.each_slice(2) do |key, value|
    raise MetadataError, 'a dictionary entry does not begin with <key>' unless key.name == 'key'

    result[key.text.to_s] = plist_value(value, depth + 1)
  end
  result
end

# The bytes of the regular file Container.plist of the open container, bounded as the store reads it.
def metadata_bytes(container)
  file = open_entry(container, 'Container.plist', :file)
  begin
    text = file.read(MAX_METADATA_BYTES + 1) || ''
  ensure
    file.close
  end
  raise MetadataError, "it is larger than #{MAX_METADATA_BYTES} bytes" if text.bytesize > MAX_METADATA_BYTES

  text
rescue WrongKind => e
  raise MetadataError, "it is #{e.message}"
end

# The metadata dictionary of an XML "Container.plist"; raises MetadataError with the reason when it
# is none. No text of the parser is passed on, since it may quote the file.
def read_metadata(container)
  text = metadata_bytes(container)
  raise MetadataError, 'it is not an XML property list' unless text.lstrip.start_with?('<')
  raise MetadataError, 'it declares entities, which are not read here' if text.include?('<!ENTITY')

  begin
    document = REXML::Document.new(text)
  rescue REXML::ParseException => e
    raise MetadataError, "it is not well-formed XML (line #{e.line})"
  rescue StandardError
    raise MetadataError, 'it is not well-formed XML'
  end
  root = document.root
  raise MetadataError, 'it has no <plist> element' unless root && root.name == 'plist'

  top = root.elements.first
  raise MetadataError, 'its top level is not a dictionary' unless top && top.name == 'dict'

  plist_dictionary(top, 0)
end

def owner_name(uid)
  Etc.getpwuid(uid).name
rescue ArgumentError
  uid.to_s
end

# Adds to items the entries below the open folder (links included, never followed) that the user
# does not own, by descriptor, in name order; true when a folder was too deep to look into.
def foreign_items_below(folder, relative, uid, items, depth)
  too_deep = false
  Dir.children(beneath(folder)).sort.each do |name|
    path = relative.empty? ? name : "#{relative}/#{name}"
    stat = File.lstat(beneath(folder, name))
    items << [path, stat.uid] unless stat.uid == uid
    next unless stat.directory?

    if depth >= MAX_DEPTH
      too_deep = true
      next
    end
    begin
      child = open_entry(folder, name, :directory)
    rescue WrongKind => e
      items << [path, "unreadable: #{e.message}"]
      next
    end
    begin
      too_deep |= foreign_items_below(child, path, uid, items, depth + 1)
    ensure
      child.close
    end
  rescue SystemCallError => e
    items << [path, "unreadable: #{reason(e)}"]
  end
  too_deep
rescue SystemCallError => e
  items << [relative.empty? ? '.' : relative, "unreadable: #{reason(e)}"]
  too_deep
end

def check_container(containers, name, uid, user)
  report = { name: escape_line_text(name), version: '-', acl: '-', problems: [] }
  begin
    container = open_entry(containers, name, :directory)
  rescue WrongKind, SystemCallError
    report[:problems] << 'not a folder'
    return report
  end
  begin
    check_open_container(container, uid, user, report)
  rescue StandardError, SystemStackError, NoMemoryError => e
    # One container that the check cannot get through ends its own report, not that of all.
    report[:problems] << "not checked to the end: #{e.class}"
  ensure
    container.close
  end
  report
end

def check_open_container(container, uid, user, report)
  begin
    metadata = read_metadata(container)
    version = metadata['SchemaVersion']
    acl = metadata['RequirementACL']
    report[:version] = version.is_a?(Integer) ? version.to_s : '-'
    report[:acl] = acl.is_a?(Array) ? acl.size.to_s : '-'
    report[:problems] << 'metadata has no integer "SchemaVersion"' unless version.is_a?(Integer)
    report[:problems] << 'metadata has no "RequirementACL" array' unless acl.is_a?(Array)
  rescue Errno::ENOENT
    report[:problems] << 'missing metadata (Container.plist)'
  rescue SystemCallError => e
    report[:problems] << "unreadable metadata (Container.plist): #{reason(e)}"
  rescue MetadataError => e
    report[:problems] << "unreadable metadata (Container.plist): #{e.message}"
  end
  begin
    report[:problems] << '"Data" is not a folder' unless File.lstat(beneath(container, 'Data')).directory?
  rescue Errno::ENOENT
    report[:problems] << 'missing "Data"'
  rescue SystemCallError => e
    report[:problems] << "unreadable \"Data\": #{reason(e)}"
  end

  foreign = []
  foreign << ['.', container.stat.uid] unless container.stat.uid == uid
  too_deep = foreign_items_below(container, '', uid, foreign, 1)
  report[:problems] << "folders nested deeper than #{MAX_DEPTH} levels are not looked into" if too_deep
  return if foreign.empty?

  report[:problems] << "#{foreign.size} item#{foreign.size == 1 ? '' : 's'} not owned by #{user}:"
  foreign.first(MAX_LISTED_ITEMS).each do |item, owner|
    shown = owner.is_a?(Integer) ? "owner #{owner_name(owner)}" : owner
    report[:problems] << "    #{escape_line_text(item)} (#{shown})"
  end
  report[:problems] << "    ... and #{foreign.size - MAX_LISTED_ITEMS} more" if foreign.size > MAX_LISTED_ITEMS
end

# Raised when the home has no containers folder to check; the message is the report's line.
class NoContainersFolder < StandardError; end

# The open folder HOME/Library/Containers, reached from the home (where the check was asked to
# look) without following a link.
def containers_folder(home)
  library_path = File.join(home, 'Library')
  home_folder = File.new(home, File::RDONLY | File::NONBLOCK | File::NOCTTY)
  begin
    raise Errno::ENOTDIR unless home_folder.stat.directory?

    library = open_entry(home_folder, 'Library', :directory)
  rescue WrongKind => e
    raise NoContainersFolder, "no containers folder: #{library_path} is #{e.message}"
  ensure
    home_folder.close
  end
  begin
    open_entry(library, 'Containers', :directory)
  rescue WrongKind => e
    raise NoContainersFolder, "no containers folder: #{File.join(library_path, 'Containers')} is #{e.message}"
  ensure
    library.close
  end
rescue Errno::ENOENT, Errno::ENOTDIR
  raise NoContainersFolder, 'no containers folder'
end

def report_lines(user, home)
  folder = File.join(home, 'Library', 'Containers')
  lines = ["Containers of #{user[:name]} in #{escape_line_text(folder)}"]
  begin
    containers = containers_folder(home)
  rescue NoContainersFolder => e
    lines << e.message
    return lines
  end
  begin
    names = Dir.children(beneath(containers)).sort
    with_problems = 0
    names.each do |name|
      report = check_container(containers, name, user[:uid], user[:name])
      with_problems += 1 unless report[:problems].empty?
      lines << report[:name]
      lines << "\tschema version: #{report[:version]}"
      lines << "\tACL size: #{report[:acl]}"
      if report[:problems].empty?
        lines << "\tproblems: none"
      else
        lines << "\tproblems:"
        report[:problems].each { |problem| lines << "\t\t#{problem}" }
      end
    end
  ensure
    containers.close
  end
  lines << "#{names.size} container#{names.size == 1 ? '' : 's'}, #{with_problems} with problems"
  lines
rescue SystemCallError => e
  fail_with("cannot read #{folder}: #{reason(e)}")
end

def user_named(name)
  entry = Etc.getpwnam(name)
  { name: entry.name, uid: entry.uid, home: entry.dir }
rescue ArgumentError
  fail_with("no user named \"#{name}\"")
end

def invoking_user
  sudo_user = ENV.fetch('SUDO_USER', '')
  return user_named(sudo_user) if Process.uid.zero? && !sudo_user.empty?

  entry = Etc.getpwuid(Process.uid)
  home = ENV.fetch('HOME', '')
  { name: entry.name, uid: entry.uid, home: home.empty? ? entry.dir : home }
rescue ArgumentError
  fail_with("no account for user id #{Process.uid}")
end

def main(arguments)
  user_name = nil
  to_stdout = false
  report_file = nil
  words = arguments.dup
  until words.empty?
    word = words.shift
    case word
    when '--for-user'
      user_name = words.shift
      usage_error('--for-user needs a user name') if user_name.nil? || user_name.empty?
    when '--stdout' then to_stdout = true
    when /\A-/ then usage_error("unknown option #{word}")
    else
      usage_error('more than one report file') if report_file
      report_file = word
    end
  end
  usage_error('give --stdout or a report file') if to_stdout == !report_file.nil?

  user = user_name ? user_named(user_name) : invoking_user
  text = report_lines(user, user[:home]).join("\n") + "\n"
  if to_stdout
    $stdout.write(text)
  else
    # Written whole or not at all: a temporary file beside it, renamed over.
    temp = "#{report_file}.#{Process.pid}.tmp"
    begin
      File.open(temp, File::WRONLY | File::CREAT | File::EXCL, 0o644) { |file| file.write(text) }
      File.rename(temp, report_file)
    rescue SystemCallError => e
      File.unlink(temp) if File.exist?(temp)
      fail_with("cannot write #{report_file}: #{e.message}")
    end
  end
  0
end

exit(main(ARGV)) if $PROGRAM_NAME == __FILE__
