#!/usr/bin/env ruby
# frozen_string_literal: true

# container_check.rb: checks the containers of one user and reports, for each, its name, schema
# version, ACL size and the problems found (missing or unreadable metadata, a missing "Data" folder,
# items not owned by the user).
#
#   container_check.rb [--for-user NAME] (--stdout | REPORT_FILE)
#
# Without --for-user it checks the invoking user: SUDO_USER when run as root through sudo, else the
# current user, whose home is $HOME when that is set. Exit status: 0 when the report was written
# (whatever it found), 1 when the user or the report file is a problem, 64 for a usage error.

require 'etc'
require 'find'
require 'rexml/document'

USAGE = 'usage: container_check.rb [--for-user NAME] (--stdout | REPORT_FILE)'
MAX_LISTED_ITEMS = 10

def usage_error(message = nil)
  warn "container_check.rb: #{message}" if message
  warn USAGE
  exit 64
end

def fail_with(message)
  warn "container_check.rb: #{message}"
  exit 1
end

# The value of a property-list element as a Ruby value (only what the metadata uses).
def plist_value(element)
  case element.name
  when 'string', 'data', 'date' then element.text.to_s
  when 'integer' then Integer(element.text.to_s.strip, 10)
  when 'real' then Float(element.text.to_s.strip)
  when 'true' then true
  when 'false' then false
  when 'array' then element.elements.map { |child| plist_value(child) }
  when 'dict' then plist_dictionary(element)
  else raise ArgumentError, "unknown element <#{element.name}>"
  end
end

def plist_dictionary(dict)
  result = {}
  children = dict.elements.to_a
  raise ArgumentError, 'a dictionary has a key without a value' if children.size.odd?

  children.each_slice(2) do |key, value|
    raise ArgumentError, 'a dictionary entry does not begin with <key>' unless key.name == 'key'

    result[key.text.to_s] = plist_value(value)
  end
  result
end

# The metadata dictionary of an XML "Container.plist"; raises with the reason when it is none.
def read_metadata(path)
  text = File.binread(path)
  raise ArgumentError, 'it is not an XML property list' unless text.lstrip.start_with?('<')

  document = REXML::Document.new(text)
  root = document.root
  raise ArgumentError, 'it has no <plist> element' unless root && root.name == 'plist'

  top = root.elements.first
  raise ArgumentError, 'its top level is not a dictionary' unless top && top.name == 'dict'

  plist_dictionary(top)
rescue REXML::ParseException => e
  raise ArgumentError, "it is not well-formed XML (#{e.message.lines.first.to_s.strip})"
end

def owner_name(uid)
  Etc.getpwuid(uid).name
rescue ArgumentError
  uid.to_s
end

# Items of the container, links included and never followed, that the user does not own.
def foreign_items(container, uid)
  items = []
  Find.find(container) do |path|
    stat = File.lstat(path)
    items << [path, stat.uid] unless stat.uid == uid
  rescue SystemCallError => e
    items << [path, "unreadable: #{e.message}"]
  end
  items
end

def check_container(path, uid, user)
  report = { name: File.basename(path), version: '-', acl: '-', problems: [] }
  unless File.directory?(path) && !File.symlink?(path)
    report[:problems] << 'not a folder'
    return report
  end

  metadata_path = File.join(path, 'Container.plist')
  if !File.exist?(metadata_path)
    report[:problems] << 'missing metadata (Container.plist)'
  else
    begin
      metadata = read_metadata(metadata_path)
      version = metadata['SchemaVersion']
      acl = metadata['RequirementACL']
      report[:version] = version.is_a?(Integer) ? version.to_s : '-'
      report[:acl] = acl.is_a?(Array) ? acl.size.to_s : '-'
      report[:problems] << 'metadata has no integer "SchemaVersion"' unless version.is_a?(Integer)
      report[:problems] << 'metadata has no "RequirementACL" array' unless acl.is_a?(Array)
    rescue SystemCallError, ArgumentError => e
      report[:problems] << "unreadable metadata (Container.plist): #{e.message}"
    end
  end
  report[:problems] << 'missing "Data"' unless File.directory?(File.join(path, 'Data'))

  foreign = foreign_items(path, uid)
  unless foreign.empty?
    report[:problems] << "#{foreign.size} item#{foreign.size == 1 ? '' : 's'} not owned by #{user}:"
    foreign.first(MAX_LISTED_ITEMS).each do |item, owner|
      relative = item == path ? '.' : item.delete_prefix("#{path}/")
      shown = owner.is_a?(Integer) ? "owner #{owner_name(owner)}" : owner
      report[:problems] << "    #{relative} (#{shown})"
    end
    report[:problems] << "    ... and #{foreign.size - MAX_LISTED_ITEMS} more" if foreign.size > MAX_LISTED_ITEMS
  end
  report
end

def report_lines(user, home)
  folder = File.join(home, 'Library', 'Containers')
  lines = ["Containers of #{user[:name]} in #{folder}"]
  unless File.directory?(folder)
    lines << 'no containers folder'
    return lines
  end

  names = Dir.children(folder).sort
  with_problems = 0
  names.each do |name|
    report = check_container(File.join(folder, name), user[:uid], user[:name])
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
  lines << "#{names.size} container#{names.size == 1 ? '' : 's'}, #{with_problems} with problems"
  lines
rescue SystemCallError => e
  fail_with("cannot read #{folder}: #{e.message}")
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
