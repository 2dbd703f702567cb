import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

// Stands in for a Minecraft server jar, so that `java -Xms.. -Xmx.. -jar
// server.jar nogui` runs a real server: it starts the command in launch.args
// (one argument a line) on this process's terminal, waits for it and exits
// with its status. launch.args is read from the working directory, or, when
// there is none, from the jar itself (the demo bakes its command in).
public final class Launcher {
  public static void main(String[] args) throws Exception {
    Process server = new ProcessBuilder(command()).inheritIO().start();
    int status = server.waitFor();
    System.out.println("launcher: server exited with status " + status);
    System.exit(status);
  }

  private static List<String> command() throws Exception {
    Path local = Path.of("launch.args");
    if (Files.exists(local)) return Files.readAllLines(local);
    try (InputStream packed = Launcher.class.getResourceAsStream("/launch.args")) {
      if (packed == null) throw new IllegalStateException("no launch.args in the working directory or the jar");
      return new String(packed.readAllBytes(), StandardCharsets.UTF_8).lines().toList();
    }
  }
}
